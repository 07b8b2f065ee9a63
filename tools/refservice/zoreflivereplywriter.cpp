/*
 * Turns the events of one upstream model turn into an HTTP answer on a client's TLS connection.
 * Events become pieces in a queue, and one asynchronous write at a time takes them from the front,
 * so they leave in the order they were queued. A read runs alongside to notice a client that
 * leaves. The flags ended (nothing more to queue) and gone (client lost) make later events do
 * nothing, and settle() reports completion once neither a write nor a read is pending. The state
 * has no lock, so the callbacks must run on the stream's I/O thread.
 */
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

// Once this returns, only pending handlers own the writer, which is why it is made by make_shared:
// shared_from_this() needs an owner. The stream and the read buffer are kept by reference and must
// outlive it.
void ZoRefLiveReplyWriter::start(Stream& stream, beast::flat_buffer& readBuffer,
    std::shared_ptr<ZoRefUpstream> upstream, ZoRefReplyPlan plan, Done done)
{
    std::make_shared<ZoRefLiveReplyWriter>(
        stream, readBuffer, std::move(upstream), std::move(plan), std::move(done))
        ->begin();
}

ZoRefLiveReplyWriter::ZoRefLiveReplyWriter(Stream& stream, beast::flat_buffer& readBuffer,
    std::shared_ptr<ZoRefUpstream> upstream, ZoRefReplyPlan plan, Done done)
    : clientStream(stream)
    , readBuffer(readBuffer)
    , upstreamService(std::move(upstream))
    , replyPlan(std::move(plan))
    , onDone(std::move(done))
    , heartbeat(stream.get_executor())
{ }

void ZoRefLiveReplyWriter::begin()
{
    // The writer holds the turn and hands it these callbacks, so strong pointers here could form a
    // cycle that is never freed. An event that comes after the writer's end finds an expired
    // pointer and does nothing.
    std::weak_ptr<ZoRefLiveReplyWriter> weak = shared_from_this();
    ZoRefUpstreamTurn::Events events;
    events.section = [weak](const std::string& text, ZoRefTextKind kind) {
        if (auto self = weak.lock())
            self->onSection(text, kind);
    };
    events.finish = [weak](const std::string& reason) {
        if (auto self = weak.lock())
            self->onFinish(reason);
    };
    events.fail = [weak](const ZoRefUpstreamError& error) {
        if (auto self = weak.lock())
            self->onFail(error);
    };
    turn = std::make_shared<ZoRefUpstreamTurn>(
        clientStream.get_executor(), upstreamService, replyPlan.live->turn, std::move(events));
    // The pending read keeps the writer alive until the end, and is how a client that goes
    // away is noticed while nothing is written.
    watch();
    // Heartbeats commit the answer to status 200 and chunked coding before the model has said
    // anything, so a later failure can only be reported as a unit.
    if (replyPlan.live->heartbeatMs > 0) {
        streamHead();
        queue(Piece::Chunk, heartbeatEvent(replyPlan.requestId, replyPlan.live->stream));
        armHeartbeat();
    }
    turn->start();
}

void ZoRefLiveReplyWriter::onSection(const std::string& text, ZoRefTextKind kind)
{
    if (gone || ended)
        return;
    const bool isReasoning = kind == ZoRefTextKind::Reasoning;
    if (!replyPlan.live->stream) {
        (isReasoning ? reasoning : answer) += text;
        return;
    }
    streamHead();
    // Over HTTP "content_seq" is the section index itself, counted from 1.
    const ZoRefAnswerCipher& cipher = replyPlan.live->cipher;
    // seq counts reasoning and answer units together, and only the chosen branch increments it:
    // two reasoning sections and one of answer get 1, 2 and 3, and the final unit of onFinish()
    // gets 4.
    queue(Piece::Chunk,
        "data:"
            + (isReasoning ? reasoningUnitBody(cipher, text, ++seq)
                           : unitBody(cipher, text, ++seq, false))
            + "\n\n");
}

void ZoRefLiveReplyWriter::onFinish(const std::string& finishReason)
{
    if (gone || ended)
        return;
    const ZoRefAnswerCipher& cipher = replyPlan.live->cipher;
    if (replyPlan.live->stream) {
        streamHead();
        queue(Piece::Chunk, "data:" + unitBody(cipher, {}, ++seq, true, finishReason) + "\n\n");
        queue(Piece::LastChunk);
    } else if (replyPlan.streamed) {
        // Heartbeats went first: the whole answer follows as one line of the event stream.
        streamHead();
        queue(Piece::Chunk, unitBody(cipher, answer, 1, true, finishReason, reasoning) + "\n");
        queue(Piece::LastChunk);
    } else {
        std::string body = unitBody(cipher, answer, 1, true, finishReason, reasoning) + "\n";
        // The length must be set before the head is queued, as queue() may start writing it at
        // once.
        replyPlan.head.content_length(body.size());
        queue(Piece::Head);
        queue(Piece::Raw, std::move(body));
    }
    end();
}

void ZoRefLiveReplyWriter::onFail(const ZoRefUpstreamError& error)
{
    if (gone || ended)
        return;
    const std::string body = errorBody(error.code(), error.msg());
    if (headQueued) {
        // The answer is under way with status 200: the error is its last unit.
        queue(Piece::Chunk, (replyPlan.live->stream ? "data:" : "") + body + "\n\n");
        queue(Piece::LastChunk);
    } else {
        replyPlan.head.result(static_cast<unsigned>(error.httpStatus()));
        replyPlan.head.set(http::field::content_type, "application/json");
        if (error.fault == ZoRefUpstreamFault::RateLimited)
            replyPlan.head.set(http::field::retry_after, std::to_string(error.retryAfterSeconds()));
        replyPlan.head.content_length(body.size() + 1);
        queue(Piece::Head);
        queue(Piece::Raw, body + "\n");
    }
    end();
}

void ZoRefLiveReplyWriter::streamHead()
{
    if (headQueued)
        return;
    replyPlan.head.set(http::field::content_type, "text/event-stream");
    replyPlan.head.chunked(true);
    queue(Piece::Head);
}

void ZoRefLiveReplyWriter::queue(Piece::Kind kind, std::string bytes)
{
    if (kind == Piece::Head)
        headQueued = true;
    wroteSinceHeartbeat = true;
    pieces.push_back(Piece { kind, std::move(bytes) });
    if (!writing)
        writeNext();
}

void ZoRefLiveReplyWriter::writeNext()
{
    if (pieces.empty() || gone)
        return;
    writing = true;
    // Only the write's own timer: the pending read must not time out.
    beast::get_lowest_layer(clientStream).expires_after(kWriteTimeout);
    auto handler = beast::bind_front_handler(&ZoRefLiveReplyWriter::onWritten, shared_from_this());
    // The buffers given to the write only point into the front piece, so it must stay in the queue
    // until onWritten(). Appending to a deque leaves references to its elements valid, so events
    // may queue more meanwhile.
    Piece& piece = pieces.front();
    switch (piece.kind) {
    case Piece::Head:
        // The serializer refers to the head, so the head must not change once it is queued;
        // onFail() alters it only while headQueued is false.
        serializer.emplace(replyPlan.head);
        http::async_write_header(clientStream, *serializer, std::move(handler));
        break;
    case Piece::Chunk:
        net::async_write(
            clientStream, http::make_chunk(net::buffer(piece.bytes)), std::move(handler));
        break;
    case Piece::Raw:
        net::async_write(clientStream, net::buffer(piece.bytes), std::move(handler));
        break;
    case Piece::LastChunk:
        net::async_write(clientStream, http::make_chunk_last(), std::move(handler));
        break;
    }
}

void ZoRefLiveReplyWriter::onWritten(beast::error_code ec, std::size_t)
{
    writing = false;
    if (ec) {
        abandon(ec);
        return;
    }
    pieces.pop_front();
    if (!pieces.empty() && !gone) {
        writeNext();
        return;
    }
    settle();
}

void ZoRefLiveReplyWriter::watch()
{
    // A read may start at exactly 81920 bytes and add up to 4096, so the buffer can reach 86016
    // before the next pass drops the client.
    if (readBuffer.size() > kMaxEarlyBytes) {
        abandon(net::error::message_size);
        return;
    }
    beast::get_lowest_layer(clientStream).expires_never();
    watching = true;
    clientStream.async_read_some(readBuffer.prepare(4096),
        beast::bind_front_handler(&ZoRefLiveReplyWriter::onWatch, shared_from_this()));
}

void ZoRefLiveReplyWriter::onWatch(beast::error_code ec, std::size_t bytes)
{
    watching = false;
    readBuffer.commit(bytes);
    // This test comes before the one for ec because settle() cancels the read itself: the
    // cancelled read returns an error, which must not count as a lost client once the answer is
    // written.
    if (gone || (ended && pieces.empty() && !writing)) {
        settle(); // stopped by us at the end (or bytes of the next request came just then)
        return;
    }
    if (ec) {
        abandon(ec);
        return;
    }
    if (!gone)
        watch();
}

void ZoRefLiveReplyWriter::armHeartbeat()
{
    heartbeat.expires_after(std::chrono::milliseconds(replyPlan.live->heartbeatMs));
    heartbeat.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->ended || self->gone)
            return;
        // A beat is sent only if nothing was queued since the last expiry. With 1000 ms, a unit
        // queued at 1500 silences the expiry at 2000, and the next beat goes out at 3000.
        if (!self->wroteSinceHeartbeat)
            self->queue(Piece::Chunk,
                heartbeatEvent(self->replyPlan.requestId, self->replyPlan.live->stream));
        self->wroteSinceHeartbeat = false;
        self->armHeartbeat();
    });
}

void ZoRefLiveReplyWriter::abandon(beast::error_code ec)
{
    if (gone)
        return;
    gone = true;
    failure = ec;
    // A piece being written stays until its write returns.
    pieces.erase(pieces.begin() + (writing ? 1 : 0), pieces.end());
    heartbeat.cancel();
    if (turn)
        turn->cancel();
    if (watching) {
        beast::error_code ignored;
        beast::get_lowest_layer(clientStream).socket().cancel(ignored);
    }
    settle();
}

void ZoRefLiveReplyWriter::end()
{
    ended = true;
    heartbeat.cancel();
    settle();
}

void ZoRefLiveReplyWriter::settle()
{
    if (doneCalled || writing)
        return;
    if (!gone && (!ended || !pieces.empty()))
        return;
    if (watching) {
        // Everything is written: stop reading, and finish when the read has returned.
        beast::error_code ignored;
        beast::get_lowest_layer(clientStream).socket().cancel(ignored);
        return;
    }
    doneCalled = true;
    heartbeat.cancel();
    // An upstream failure leaves gone false, so the connection can still serve another request; a
    // lost client turns keepAlive off whatever the head says.
    onDone(!gone && replyPlan.head.keep_alive(), failure);
}

} // namespace zoai::refservice
