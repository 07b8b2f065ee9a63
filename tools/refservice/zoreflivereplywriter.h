#pragma once

#include "zorefreplyplan.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zoai::refservice {

class ZoRefUpstream;
struct ZoRefUpstreamError;

/// Writes the answer of a chat turn that the upstream model gives, on a session's TLS stream
/// and its I/O thread, as the model's text arrives:
///   - "stream": true: an event stream with one "data:" unit per section and a final unit with
///     no text, "msg_finished" true and "finish_reason";
///   - otherwise one JSON unit with the whole answer once it is complete (an event stream with
///     heartbeats first when the request asked for them).
/// A reasoning model's reasoning goes in units of its own, under "reasoning" instead of
/// "content"; an answer in one unit carries all of it under "reasoning".
/// A failure before anything was written is an HTTP 502/504 answer with the JSON error body; a
/// failure mid-stream is an error unit, then the stream ends normally.
///
/// While the answer is under way the writer also reads the connection, so that a client that
/// closes it is noticed at once and the upstream request is closed too. Bytes that arrive are
/// kept in the session's read buffer for its next request. done(keepAlive, error) runs once,
/// when no read or write of the writer is pending any more.
class ZoRefLiveReplyWriter : public std::enable_shared_from_this<ZoRefLiveReplyWriter>
{
public:
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using Done = std::function<void(bool keepAlive, boost::beast::error_code)>;

    static void start(Stream& stream, boost::beast::flat_buffer& readBuffer,
        std::shared_ptr<ZoRefUpstream> upstream, ZoRefReplyPlan plan, Done done);

    ZoRefLiveReplyWriter(Stream& stream, boost::beast::flat_buffer& readBuffer,
        std::shared_ptr<ZoRefUpstream> upstream, ZoRefReplyPlan plan, Done done);

private:
    struct Piece
    {
        enum Kind { Head, Chunk, Raw, LastChunk } kind;
        std::string bytes;
    };

    void begin();
    void onSection(const std::string& text, ZoRefTextKind kind);
    void onFinish(const std::string& finishReason);
    void onFail(const ZoRefUpstreamError& error);
    /// The head of a successful streamed answer, once.
    void streamHead();
    void queue(Piece::Kind kind, std::string bytes = {});
    void writeNext();
    void onWritten(boost::beast::error_code ec, std::size_t);
    void watch();
    void onWatch(boost::beast::error_code ec, std::size_t bytes);
    void armHeartbeat();
    /// The client is gone or cannot be written to: stop the upstream, write nothing more.
    void abandon(boost::beast::error_code ec);
    /// The last piece is queued; done follows once it is written.
    void end();
    void settle();

    Stream& clientStream;
    boost::beast::flat_buffer& readBuffer;
    std::shared_ptr<ZoRefUpstream> upstreamService;
    ZoRefReplyPlan replyPlan;
    Done onDone;
    std::shared_ptr<ZoRefUpstreamTurn> turn;
    boost::asio::steady_timer heartbeat;
    std::deque<Piece> pieces; ///< the front one is being written
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
        serializer;
    std::string answer; ///< the whole text, for an answer that is not streamed
    std::string reasoning; ///< the whole reasoning, for an answer that is not streamed
    int seq = 0; ///< "content_seq" of the last unit
    bool headQueued = false;
    bool writing = false;
    bool watching = false;
    bool wroteSinceHeartbeat = false;
    bool ended = false;
    bool gone = false;
    bool doneCalled = false;
    boost::beast::error_code failure;
};

} // namespace zoai::refservice
