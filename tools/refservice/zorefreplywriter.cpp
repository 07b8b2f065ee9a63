#include "zorefreplywriter.h"

#include "zorefhttpsign.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <boost/asio/write.hpp>
#include <chrono>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace zoai::refservice {

namespace {

// Each write (and each pause) gets this long; a client that stops reading is dropped.
constexpr auto kWriteTimeout = std::chrono::seconds(30);

} // namespace

std::string heartbeatEvent(const std::string& requestId, bool stream)
{
    QJsonObject data;
    data.insert(QStringLiteral("request_id"), QString::fromStdString(requestId));
    data.insert(QStringLiteral("stream"), stream);
    data.insert(QStringLiteral("time"), QString::fromStdString(httpDateNow()));
    return "event:heartbeat\ndata:"
        + QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString() + "\n\n";
}

void ZoRefReplyWriter::start(Stream& stream, ZoRefReplyPlan plan, Done done)
{
    auto writer = std::make_shared<ZoRefReplyWriter>(stream, std::move(plan), std::move(done));
    auto& head = writer->plan_.head;
    if (writer->plan_.streamed) {
        head.chunked(true);
    } else {
        std::size_t length = 0;
        for (const auto& step : writer->plan_.steps)
            length += step.heartbeat
                ? heartbeatEvent(writer->plan_.requestId, writer->plan_.stream).size()
                : step.bytes.size();
        head.content_length(length);
    }
    writer->serializer_.emplace(head);
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    http::async_write_header(
        stream, *writer->serializer_, beast::bind_front_handler(&ZoRefReplyWriter::onHead, writer));
}

ZoRefReplyWriter::ZoRefReplyWriter(Stream& stream, ZoRefReplyPlan plan, Done done)
    : stream_(stream)
    , plan_(std::move(plan))
    , done_(std::move(done))
    , timer_(stream.get_executor())
{ }

void ZoRefReplyWriter::onHead(beast::error_code ec, std::size_t)
{
    if (ec) {
        done_(false, ec);
        return;
    }
    next();
}

void ZoRefReplyWriter::next()
{
    if (plan_.drop && index_ >= plan_.dropAfterSteps) {
        dropConnection();
        return;
    }
    if (index_ >= plan_.steps.size()) {
        if (plan_.streamed) {
            beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
            net::async_write(stream_, http::make_chunk_last(),
                beast::bind_front_handler(&ZoRefReplyWriter::onEnd, shared_from_this()));
        } else {
            done_(plan_.head.keep_alive(), {});
        }
        return;
    }
    const int delayMs = plan_.steps[index_].delayMs;
    if (delayMs <= 0) {
        writeStep();
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(delayMs));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            self->done_(false, ec);
            return;
        }
        self->writeStep();
    });
}

void ZoRefReplyWriter::writeStep()
{
    const auto& step = plan_.steps[index_];
    current_ = step.heartbeat ? heartbeatEvent(plan_.requestId, plan_.stream) : step.bytes;
    ++index_;
    if (current_.empty()) {
        next();
        return;
    }
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    if (plan_.streamed) {
        net::async_write(stream_, http::make_chunk(net::buffer(current_)),
            beast::bind_front_handler(&ZoRefReplyWriter::onStep, shared_from_this()));
    } else {
        net::async_write(stream_, net::buffer(current_),
            beast::bind_front_handler(&ZoRefReplyWriter::onStep, shared_from_this()));
    }
}

void ZoRefReplyWriter::onStep(beast::error_code ec, std::size_t)
{
    if (ec) {
        done_(false, ec);
        return;
    }
    next();
}

void ZoRefReplyWriter::onEnd(beast::error_code ec, std::size_t)
{
    done_(!ec && plan_.head.keep_alive(), ec);
}

void ZoRefReplyWriter::dropConnection()
{
    // No TLS close_notify and no end of the body: the client sees the peer vanish mid-answer.
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(
        net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
    done_(false, net::error::connection_aborted);
}

} // namespace zoai::refservice
