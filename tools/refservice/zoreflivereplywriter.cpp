#include "zoreflivereplywriter.h"

#include "zorefassistant.h"
#include "zorefreplywriter.h"
#include "zorefupstream.h"

#include <boost/asio/write.hpp>
#include <chrono>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace zoai::refservice {

namespace {

// Each write gets this long; a client that stops reading is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// What a client may send while its answer is written (a pipelined request) before it is
// dropped: the next request's head and the largest body the chat API takes.
constexpr std::size_t kMaxEarlyBytes = std::size_t { 80 } * 1024;

} // namespace

void ZoRefLiveReplyWriter::start(Stream& stream, beast::flat_buffer& readBuffer,
    std::shared_ptr<ZoRefUpstream> upstream, ZoRefReplyPlan plan, Done done)
{
    std::make_shared<ZoRefLiveReplyWriter>(
        stream, readBuffer, std::move(upstream), std::move(plan), std::move(done))
        ->begin();
}

ZoRefLiveReplyWriter::ZoRefLiveReplyWriter(Stream& stream, beast::flat_buffer& readBuffer,
    std::shared_ptr<ZoRefUpstream> upstream, ZoRefReplyPlan plan, Done done)
    : stream_(stream)
    , readBuffer_(readBuffer)
    , upstream_(std::move(upstream))
    , plan_(std::move(plan))
    , done_(std::move(done))
    , heartbeat_(stream.get_executor())
{ }

void ZoRefLiveReplyWriter::begin()
{
    std::weak_ptr<ZoRefLiveReplyWriter> weak = shared_from_this();
    ZoRefUpstreamTurn::Events events;
    events.section = [weak](const std::string& text) {
        if (auto self = weak.lock())
            self->onSection(text);
    };
    events.finish = [weak](const std::string& reason) {
        if (auto self = weak.lock())
            self->onFinish(reason);
    };
    events.fail = [weak](const ZoRefUpstreamError& error) {
        if (auto self = weak.lock())
            self->onFail(error);
    };
    turn_ = std::make_shared<ZoRefUpstreamTurn>(
        stream_.get_executor(), upstream_, plan_.live->turn, std::move(events));
    // The pending read keeps the writer alive until the end, and is how a client that goes
    // away is noticed while nothing is written.
    watch();
    if (plan_.live->heartbeatMs > 0) {
        streamHead();
        queue(Piece::Chunk, heartbeatEvent(plan_.requestId, plan_.live->stream));
        armHeartbeat();
    }
    turn_->start();
}

void ZoRefLiveReplyWriter::onSection(const std::string& text)
{
    if (gone_ || ended_)
        return;
    if (!plan_.live->stream) {
        answer_ += text;
        return;
    }
    streamHead();
    // Over HTTP "content_seq" is the section index itself, counted from 1.
    queue(Piece::Chunk, "data:" + unitBody(plan_.live->cipher, text, ++seq_, false) + "\n\n");
}

void ZoRefLiveReplyWriter::onFinish(const std::string& finishReason)
{
    if (gone_ || ended_)
        return;
    const ZoRefAnswerCipher& cipher = plan_.live->cipher;
    if (plan_.live->stream) {
        streamHead();
        queue(Piece::Chunk, "data:" + unitBody(cipher, {}, ++seq_, true, finishReason) + "\n\n");
        queue(Piece::LastChunk);
    } else if (plan_.streamed) {
        // Heartbeats went first: the whole answer follows as one line of the event stream.
        streamHead();
        queue(Piece::Chunk, unitBody(cipher, answer_, 1, true, finishReason) + "\n");
        queue(Piece::LastChunk);
    } else {
        std::string body = unitBody(cipher, answer_, 1, true, finishReason) + "\n";
        plan_.head.content_length(body.size());
        queue(Piece::Head);
        queue(Piece::Raw, std::move(body));
    }
    end();
}

void ZoRefLiveReplyWriter::onFail(const ZoRefUpstreamError& error)
{
    if (gone_ || ended_)
        return;
    const std::string body = errorBody(error.code(), error.msg());
    if (headQueued_) {
        // The answer is under way with status 200: the error is its last unit.
        queue(Piece::Chunk, (plan_.live->stream ? "data:" : "") + body + "\n\n");
        queue(Piece::LastChunk);
    } else {
        plan_.head.result(static_cast<unsigned>(error.httpStatus()));
        plan_.head.set(http::field::content_type, "application/json");
        plan_.head.content_length(body.size() + 1);
        queue(Piece::Head);
        queue(Piece::Raw, body + "\n");
    }
    end();
}

void ZoRefLiveReplyWriter::streamHead()
{
    if (headQueued_)
        return;
    plan_.head.set(http::field::content_type, "text/event-stream");
    plan_.head.chunked(true);
    queue(Piece::Head);
}

void ZoRefLiveReplyWriter::queue(Piece::Kind kind, std::string bytes)
{
    if (kind == Piece::Head)
        headQueued_ = true;
    wroteSinceHeartbeat_ = true;
    pieces_.push_back(Piece { kind, std::move(bytes) });
    if (!writing_)
        writeNext();
}

void ZoRefLiveReplyWriter::writeNext()
{
    if (pieces_.empty() || gone_)
        return;
    writing_ = true;
    // Only the write's own timer: the pending read must not time out.
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    auto handler = beast::bind_front_handler(&ZoRefLiveReplyWriter::onWritten, shared_from_this());
    Piece& piece = pieces_.front();
    switch (piece.kind) {
    case Piece::Head:
        serializer_.emplace(plan_.head);
        http::async_write_header(stream_, *serializer_, std::move(handler));
        break;
    case Piece::Chunk:
        net::async_write(stream_, http::make_chunk(net::buffer(piece.bytes)), std::move(handler));
        break;
    case Piece::Raw:
        net::async_write(stream_, net::buffer(piece.bytes), std::move(handler));
        break;
    case Piece::LastChunk:
        net::async_write(stream_, http::make_chunk_last(), std::move(handler));
        break;
    }
}

void ZoRefLiveReplyWriter::onWritten(beast::error_code ec, std::size_t)
{
    writing_ = false;
    if (ec) {
        abandon(ec);
        return;
    }
    pieces_.pop_front();
    if (!pieces_.empty() && !gone_) {
        writeNext();
        return;
    }
    settle();
}

void ZoRefLiveReplyWriter::watch()
{
    if (readBuffer_.size() > kMaxEarlyBytes) {
        abandon(net::error::message_size);
        return;
    }
    beast::get_lowest_layer(stream_).expires_never();
    watching_ = true;
    stream_.async_read_some(readBuffer_.prepare(4096),
        beast::bind_front_handler(&ZoRefLiveReplyWriter::onWatch, shared_from_this()));
}

void ZoRefLiveReplyWriter::onWatch(beast::error_code ec, std::size_t bytes)
{
    watching_ = false;
    readBuffer_.commit(bytes);
    if (gone_ || (ended_ && pieces_.empty() && !writing_)) {
        settle(); // stopped by us at the end (or bytes of the next request came just then)
        return;
    }
    if (ec) {
        abandon(ec);
        return;
    }
    if (!gone_)
        watch();
}

void ZoRefLiveReplyWriter::armHeartbeat()
{
    heartbeat_.expires_after(std::chrono::milliseconds(plan_.live->heartbeatMs));
    heartbeat_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->ended_ || self->gone_)
            return;
        if (!self->wroteSinceHeartbeat_)
            self->queue(
                Piece::Chunk, heartbeatEvent(self->plan_.requestId, self->plan_.live->stream));
        self->wroteSinceHeartbeat_ = false;
        self->armHeartbeat();
    });
}

void ZoRefLiveReplyWriter::abandon(beast::error_code ec)
{
    if (gone_)
        return;
    gone_ = true;
    failure_ = ec;
    // A piece being written stays until its write returns.
    pieces_.erase(pieces_.begin() + (writing_ ? 1 : 0), pieces_.end());
    heartbeat_.cancel();
    if (turn_)
        turn_->cancel();
    if (watching_) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
    }
    settle();
}

void ZoRefLiveReplyWriter::end()
{
    ended_ = true;
    heartbeat_.cancel();
    settle();
}

void ZoRefLiveReplyWriter::settle()
{
    if (doneCalled_ || writing_)
        return;
    if (!gone_ && (!ended_ || !pieces_.empty()))
        return;
    if (watching_) {
        // Everything is written: stop reading, and finish when the read has returned.
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().cancel(ignored);
        return;
    }
    doneCalled_ = true;
    heartbeat_.cancel();
    done_(!gone_ && plan_.head.keep_alive(), failure_);
}

} // namespace zoai::refservice
