/*
 * Runs one chat turn against the upstream as a chain of asynchronous steps, from resolving the
 * host to reading the event stream, or the body of a refusal. Stream bytes go through the SSE
 * reader, its events through parseCompletionChunk(), and their text through a joiner per kind to
 * the callbacks in events. The flag over is set before the connection closes and checked first in
 * the completion handlers, so a call reports one finish or one failure, and nothing after
 * cancel(). Pending operations hold a shared pointer to the call, so one must own it before
 * start().
 */
#include "zorefupstreamcall.h"

#include "zorefcompletionchunk.h"
#include "zorefupstream.h"
#include "zorefupstreamrefusal.h"

#include <algorithm>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <cctype>
#include <chrono>
#include <limits>
#include <openssl/ssl.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace zoai::refservice {

namespace {

constexpr std::size_t kErrorBodyBytes = 4096; // of a refusal, for the log
constexpr std::size_t kLoggedErrorBytes = 200;

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    // The length test comes first because std::equal reads prefix.size() characters of text.
    // std::tolower needs values that fit an unsigned char, hence the casts.
    return text.size() >= prefix.size()
        && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a))
                   == std::tolower(static_cast<unsigned char>(b));
           });
}

/// A short, single-line excerpt of text that an upstream sent, for a log line.
std::string excerpt(std::string text)
{
    // A text of 250 bytes becomes its first 200 and "...". Line breaks then turn into spaces, so
    // the excerpt cannot split the log line.
    if (text.size() > kLoggedErrorBytes)
        text = text.substr(0, kLoggedErrorBytes) + "...";
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    return text;
}

bool isAddress(const std::string& host)
{
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

} // namespace

ZoRefUpstreamCall::ZoRefUpstreamCall(
    net::any_io_executor executor, std::shared_ptr<ZoRefUpstream> upstream, Events events)
    : upstreamService(std::move(upstream))
    , events(std::move(events))
    , resolver(executor)
    , resolveTimer(executor)
{
    // Exactly one of tls and plain is filled, and later steps ask tls which it is. The TLS stream
    // uses the context that upstreamService owns. The parameter upstream was moved from above, so
    // it is not to be used here.
    if (upstreamService->target().tls)
        tls.emplace(executor, upstreamService->tls());
    else
        plain.emplace(executor);
}

beast::tcp_stream& ZoRefUpstreamCall::tcp()
{
    return tls ? beast::get_lowest_layer(*tls) : *plain;
}

void ZoRefUpstreamCall::start(std::string body)
{
    const ZoRefUpstreamTarget& target = upstreamService->target();
    const ZoRefUpstreamConfig& config = upstreamService->config();
    request = { http::verb::post, target.target, 11 };
    request.set(http::field::host, target.hostHeader);
    request.set(http::field::user_agent, "zoai-refservice");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "text/event-stream");
    if (!config.apiKey.empty())
        request.set(http::field::authorization, "Bearer " + config.apiKey);
    request.keep_alive(false); // one request per connection: closing it is how we cancel
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the body's assignment.
    request.prepare_payload();

    // The stream's deadlines do not cover the resolver, hence a timer of its own. Cancelling it
    // completes the wait with an error, which is why only an empty ec counts as a time-out.
    resolveTimer.expires_after(std::chrono::milliseconds(config.connectTimeoutMs));
    resolveTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec)
            self->fail(ZoRefUpstreamFault::Timeout, "no address for the upstream in time");
    });
    resolver.async_resolve(target.host, target.port,
        beast::bind_front_handler(&ZoRefUpstreamCall::onResolve, shared_from_this()));
}

void ZoRefUpstreamCall::cancel()
{
    if (over)
        return;
    // Unlike fail(), this reports nothing: the aborted operations come back, find over set and
    // return.
    over = true;
    close();
}

void ZoRefUpstreamCall::onResolve(beast::error_code ec, const tcp::resolver::results_type& results)
{
    if (over)
        return;
    resolveTimer.cancel();
    if (ec) {
        fail(ZoRefUpstreamFault::Unreachable, "cannot resolve the upstream host: " + ec.message());
        return;
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        // Plain http carries the API key and the conversation in the clear: only to this host.
        if (!upstreamService->target().loopbackOnly || entry.endpoint().address().is_loopback())
            endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) {
        fail(ZoRefUpstreamFault::Unreachable,
            "the upstream host resolves to no loopback address, and plain http goes nowhere "
            "else");
        return;
    }
    // One deadline covers all the endpoints tried and, as onConnect() does not renew it, the TLS
    // handshake too.
    tcp().expires_after(std::chrono::milliseconds(upstreamService->config().connectTimeoutMs));
    tcp().async_connect(
        endpoints, beast::bind_front_handler(&ZoRefUpstreamCall::onConnect, shared_from_this()));
}

void ZoRefUpstreamCall::onConnect(beast::error_code ec, const tcp::endpoint&)
{
    if (over)
        return;
    if (ec == beast::error::timeout) {
        fail(ZoRefUpstreamFault::Timeout, "no connection to the upstream in time");
        return;
    }
    if (ec) {
        fail(ZoRefUpstreamFault::Unreachable, ec.message());
        return;
    }
    beast::error_code ignored;
    // Without this option small writes may only be delayed, so an error here does not end the
    // call.
    tcp().socket().set_option(tcp::no_delay(true), ignored);
    if (!tls) {
        onHandshake({});
        return;
    }
    const std::string& host = upstreamService->target().host;
    // Server name indication for names only: an address is no name (RFC 6066).
    if (!isAddress(host) && !SSL_set_tlsext_host_name(tls->native_handle(), host.c_str())) {
        fail(ZoRefUpstreamFault::TlsFailure, "cannot set the server name");
        return;
    }
    // verify_peer on the shared context covers the chain; this callback adds that the certificate
    // is made out to host, be it a name or an address. It has to be in place before the handshake.
    tls->set_verify_callback(net::ssl::host_name_verification(host));
    tls->async_handshake(net::ssl::stream_base::client,
        beast::bind_front_handler(&ZoRefUpstreamCall::onHandshake, shared_from_this()));
}

void ZoRefUpstreamCall::onHandshake(beast::error_code ec)
{
    if (over)
        return;
    if (ec == beast::error::timeout) {
        fail(ZoRefUpstreamFault::Timeout, "no TLS handshake with the upstream in time");
        return;
    }
    if (ec) {
        fail(ZoRefUpstreamFault::TlsFailure, ec.message());
        return;
    }
    // Sending gets a fresh deadline. With connectTimeoutMs at 5000, resolving, connecting with the
    // handshake, and sending may take 5 s each, so 15 s can pass before the wait for an answer
    // begins.
    tcp().expires_after(std::chrono::milliseconds(upstreamService->config().connectTimeoutMs));
    withStream([this](auto& stream) {
        // request is a member because the write refers to it until onWrite() runs.
        http::async_write(stream, request,
            beast::bind_front_handler(&ZoRefUpstreamCall::onWrite, shared_from_this()));
    });
}

void ZoRefUpstreamCall::onWrite(beast::error_code ec, std::size_t)
{
    if (over)
        return;
    if (ec == beast::error::timeout) {
        fail(ZoRefUpstreamFault::Timeout, "the request did not go out in time");
        return;
    }
    if (ec) {
        fail(ZoRefUpstreamFault::Unreachable, "cannot send the request: " + ec.message());
        return;
    }
    parser.emplace();
    // An event stream is as long as the answer. (Not boost::none: Beast 1.74 then refuses any
    // body with a length.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // timeoutMs() is read afresh for each wait, so setTimeoutMs() reaches a running call at its
    // next read.
    tcp().expires_after(std::chrono::milliseconds(upstreamService->timeoutMs()));
    withStream([this](auto& stream) {
        http::async_read_header(stream, buffer, *parser,
            beast::bind_front_handler(&ZoRefUpstreamCall::onHeader, shared_from_this()));
    });
}

void ZoRefUpstreamCall::onHeader(beast::error_code ec, std::size_t)
{
    if (over)
        return;
    if (ec == beast::error::timeout) {
        fail(ZoRefUpstreamFault::Timeout,
            "no answer within " + std::to_string(upstreamService->timeoutMs()) + " ms");
        return;
    }
    if (ec) {
        fail(ZoRefUpstreamFault::Unreachable, "no answer: " + ec.message());
        return;
    }
    const auto& head = parser->get();
    if (head.result_int() != 200) {
        // However slowly its body comes, if at all: the refusal is known, only the detail waits.
        tcp().expires_after(std::chrono::milliseconds(upstreamService->config().connectTimeoutMs));
        readErrorBody();
        return;
    }
    const auto type = head[http::field::content_type];
    // Only the start is compared, so "text/event-stream; charset=utf-8" passes. A missing header
    // gives an empty type and fails.
    if (!startsWithNoCase(std::string_view(type.data(), type.size()), "text/event-stream")) {
        fail(ZoRefUpstreamFault::MalformedChunk,
            "the answer is no event stream (Content-Type " + excerpt(std::string(type)) + ")");
        return;
    }
    readBody();
}

void ZoRefUpstreamCall::readErrorBody()
{
    // The deadline from onHeader() is not renewed here, so it bounds the whole body, however many
    // reads that takes.
    if (parser->is_done() || errorBody.size() >= kErrorBodyBytes) {
        refuse();
        return;
    }
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    withStream([this](auto& stream) {
        http::async_read_some(stream, buffer, *parser,
            beast::bind_front_handler(&ZoRefUpstreamCall::onErrorBody, shared_from_this()));
    });
}

void ZoRefUpstreamCall::onErrorBody(beast::error_code ec, std::size_t)
{
    if (over)
        return;
    // body().size comes back as the unused part of chunk: if 8192 bytes were offered and 8000 are
    // left, 192 arrived.
    const std::size_t got = chunk.size() - parser->get().body().size;
    // readErrorBody() reads only while errorBody is below the limit, so the subtraction cannot
    // wrap. With 4000 bytes held and 500 new ones, 96 are added.
    errorBody.append(chunk.data(), std::min(got, kErrorBodyBytes - errorBody.size()));
    if (ec && ec != http::error::need_buffer) {
        // The status is what counts; a body cut short (or timed out) only shortens the detail.
        refuse();
        return;
    }
    readErrorBody();
}

void ZoRefUpstreamCall::refuse()
{
    if (over)
        return;
    over = true;
    close();
    const auto& head = parser->get();
    const auto field = [&head](const char* name) {
        const auto value = head[name];
        return std::string_view(value.data(), value.size());
    };
    ZoRefUpstreamError error;
    error.fault = ZoRefUpstreamFault::HttpStatus;
    error.upstreamStatus = static_cast<int>(head.result_int());
    error.retryAfterMs
        = ZoRefUpstreamRefusal::retryAfterMs(field("retry-after-ms"), field("Retry-After"));
    error.contextOverflow
        = ZoRefUpstreamRefusal::isContextOverflow(error.upstreamStatus, errorBody);
    // The key is blanked before the text is cut: an excerpt ending inside the key would leave a
    // part that no longer matches it.
    upstreamService->log(error.msg() + ": " + excerpt(upstreamService->redact(errorBody)));
    events.fail(error);
}

void ZoRefUpstreamCall::readBody()
{
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    // Renewed for each read, so it bounds the silence and not the whole answer: at 60000, a stream
    // with a piece every 50 s can go on for hours.
    tcp().expires_after(std::chrono::milliseconds(upstreamService->timeoutMs()));
    withStream([this](auto& stream) {
        http::async_read_some(stream, buffer, *parser,
            beast::bind_front_handler(&ZoRefUpstreamCall::onBody, shared_from_this()));
    });
}

void ZoRefUpstreamCall::onBody(beast::error_code ec, std::size_t)
{
    if (over)
        return;
    const std::size_t got = chunk.size() - parser->get().body().size;
    // The bytes are used before ec is looked at, since a read can deliver data together with
    // need_buffer or an error.
    if (got > 0) {
        const auto result = sse.feed(std::string_view(chunk.data(), got),
            [this](const ZoRefSseEvent& event) { return onEvent(event); });
        if (over)
            return;
        if (result == ZoRefSseReader::Result::TooLong) {
            fail(ZoRefUpstreamFault::MalformedChunk, "a stream line longer than 1 MiB");
            return;
        }
    }
    if (ec == http::error::need_buffer)
        ec = {};
    if (ec == beast::error::timeout) {
        fail(ZoRefUpstreamFault::Timeout,
            "silent for " + std::to_string(upstreamService->timeoutMs()) + " ms mid-answer");
        return;
    }
    if (ec) {
        fail(ZoRefUpstreamFault::StreamCut, ec.message());
        return;
    }
    if (parser->is_done()) {
        // The body ended: an event that only lacked its closing blank line still counts.
        sse.finish([this](const ZoRefSseEvent& event) { return onEvent(event); });
        if (!over)
            fail(ZoRefUpstreamFault::StreamCut, "the stream ended before the answer was complete");
        return;
    }
    readBody();
}

bool ZoRefUpstreamCall::onEvent(const ZoRefSseEvent& event)
{
    const ZoRefCompletionChunk chunk = parseCompletionChunk(event.data, event.isError());
    switch (chunk.kind) {
    case ZoRefCompletionChunk::Kind::Done:
        // "stop" stands in for a finish reason that never came: a chunk with one would have ended
        // the call already.
        succeed("stop");
        return false;
    case ZoRefCompletionChunk::Kind::Malformed:
        fail(ZoRefUpstreamFault::MalformedChunk,
            "a stream event of " + std::to_string(event.data.size())
                + " bytes that is no chat-completion chunk");
        return false;
    case ZoRefCompletionChunk::Kind::Error:
        fail(ZoRefUpstreamFault::UpstreamError, excerpt(upstreamService->redact(chunk.error)));
        return false;
    case ZoRefCompletionChunk::Kind::Delta:
        break;
    }
    // Each kind has its own joiner, so half a character of reasoning is never completed with
    // answer bytes. The text goes out before the finish reason is looked at, as one chunk may
    // carry both.
    if (!emitText(reasoningText.take(chunk.reasoning), ZoRefTextKind::Reasoning)
        || !emitText(answerText.take(chunk.text), ZoRefTextKind::Answer))
        return false;
    if (!chunk.finishReason.empty()) {
        // The answer is complete; whatever follows ("[DONE]", usage) adds nothing.
        succeed(chunk.finishReason);
        return false;
    }
    return true;
}

// Empty text, as from a piece with only half a character, causes no callback. The result says
// whether the call is still going, since the callback may cancel it.
bool ZoRefUpstreamCall::emitText(const std::string& text, ZoRefTextKind kind)
{
    if (!text.empty())
        events.text(text, kind);
    return !over;
}

void ZoRefUpstreamCall::succeed(const std::string& finishReason)
{
    if (over)
        return;
    // A character still waiting for its other half never comes now.
    if (!emitText(reasoningText.finish(), ZoRefTextKind::Reasoning)
        || !emitText(answerText.finish(), ZoRefTextKind::Answer))
        return;
    // Set only after the leftovers are out: any earlier, emitText() would return false and the
    // finish would never be reported.
    over = true;
    close();
    events.finish(finishReason);
}

void ZoRefUpstreamCall::fail(ZoRefUpstreamFault fault, const std::string& detail)
{
    if (over)
        return;
    over = true;
    close();
    ZoRefUpstreamError error;
    error.fault = fault;
    // detail goes to the log alone; the callback gets the fault without it.
    upstreamService->log(error.msg() + (detail.empty() ? std::string() : ": " + detail));
    events.fail(error);
}

// Callers set over first, because the cancelled operations still run their handlers, with an error
// that would otherwise be reported as a failure.
void ZoRefUpstreamCall::close()
{
    resolver.cancel();
    resolveTimer.cancel();
    tcp().close();
}

} // namespace zoai::refservice
