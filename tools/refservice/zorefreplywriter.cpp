/*
 * Writes one HTTP answer: the head first, then the steps of the plan in order, each after its own
 * pause. Each completed write leads back to next, which picks the following step, ends the body or
 * drops the connection. The writer stays alive through its pending handlers, but holds the client
 * stream only by reference, so the stream must outlive the answer. The done callback reports
 * whether the connection may be kept, with the error if there was one.
 */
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

// The blank line at the end is what completes an event in the event-stream format.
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
    auto& head = writer->replyPlan.head;
    if (writer->replyPlan.streamed) {
        head.chunked(true);
    } else {
        // Counts all steps, even those a planned drop will leave unsent. A heartbeat is built here
        // only for its size and again when written, so its time text must keep the same length.
        std::size_t length = 0;
        for (const auto& step : writer->replyPlan.steps)
            length += step.heartbeat
                ? heartbeatEvent(writer->replyPlan.requestId, writer->replyPlan.stream).size()
                : step.bytes.size();
        head.content_length(length);
    }
    // The serializer refers to the head inside the writer, so the length or chunking must be set
    // before this and the head must stay in place.
    writer->serializer.emplace(head);
    beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
    http::async_write_header(
        stream, *writer->serializer, beast::bind_front_handler(&ZoRefReplyWriter::onHead, writer));
}

ZoRefReplyWriter::ZoRefReplyWriter(Stream& stream, ZoRefReplyPlan plan, Done done)
    : clientStream(stream)
    , replyPlan(std::move(plan))
    , onDone(std::move(done))
    , timer(stream.get_executor())
{ }

void ZoRefReplyWriter::onHead(beast::error_code ec, std::size_t)
{
    if (ec) {
        onDone(false, ec);
        return;
    }
    next();
}

void ZoRefReplyWriter::next()
{
    // Tested before the normal end: with three steps, a dropAfterSteps of 3 drops the connection
    // instead of finishing, 0 drops it right after the head, and 4 is never reached.
    if (replyPlan.drop && index >= replyPlan.dropAfterSteps) {
        dropConnection();
        return;
    }
    if (index >= replyPlan.steps.size()) {
        if (replyPlan.streamed) {
            beast::get_lowest_layer(clientStream).expires_after(kWriteTimeout);
            net::async_write(clientStream, http::make_chunk_last(),
                beast::bind_front_handler(&ZoRefReplyWriter::onEnd, shared_from_this()));
        } else {
            onDone(replyPlan.head.keep_alive(), {});
        }
        return;
    }
    const int delayMs = replyPlan.steps[index].delayMs;
    if (delayMs <= 0) {
        writeStep();
        return;
    }
    timer.expires_after(std::chrono::milliseconds(delayMs));
    timer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) {
            self->onDone(false, ec);
            return;
        }
        self->writeStep();
    });
}

void ZoRefReplyWriter::writeStep()
{
    const auto& step = replyPlan.steps[index];
    // Kept in a member because the asynchronous write only refers to the bytes until onStep runs.
    current = step.heartbeat ? heartbeatEvent(replyPlan.requestId, replyPlan.stream) : step.bytes;
    // Advanced before the write, so next sees this step as done.
    ++index;
    // A chunk of length zero would end a chunked body early, so an empty step is skipped.
    if (current.empty()) {
        next();
        return;
    }
    beast::get_lowest_layer(clientStream).expires_after(kWriteTimeout);
    if (replyPlan.streamed) {
        net::async_write(clientStream, http::make_chunk(net::buffer(current)),
            beast::bind_front_handler(&ZoRefReplyWriter::onStep, shared_from_this()));
    } else {
        net::async_write(clientStream, net::buffer(current),
            beast::bind_front_handler(&ZoRefReplyWriter::onStep, shared_from_this()));
    }
}

void ZoRefReplyWriter::onStep(beast::error_code ec, std::size_t)
{
    if (ec) {
        onDone(false, ec);
        return;
    }
    next();
}

void ZoRefReplyWriter::onEnd(beast::error_code ec, std::size_t)
{
    onDone(!ec && replyPlan.head.keep_alive(), ec);
}

void ZoRefReplyWriter::dropConnection()
{
    // No TLS close_notify and no end of the body: the client sees the peer vanish mid-answer.
    beast::error_code ignored;
    beast::get_lowest_layer(clientStream)
        .socket()
        .shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(clientStream).close();
    // No operation has failed here, so an error is supplied to tell the owner that the connection
    // is gone.
    onDone(false, net::error::connection_aborted);
}

} // namespace zoai::refservice
