#pragma once

#include "zorefreplyplan.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <memory>
#include <optional>

namespace zoai::refservice {

/// "event:heartbeat" and its data line {"request_id":...,"stream":...,"time":<HTTP date now>}.
std::string heartbeatEvent(const std::string& requestId, bool stream);

/// Writes one ZoRefReplyPlan to a session's TLS stream on the stream's I/O thread: the head,
/// then each step after its pause, then the end of the body (or an abrupt close when the plan
/// drops the connection). done(keepAlive, error) runs once at the end; it holds whatever keeps
/// the stream alive.
class ZoRefReplyWriter : public std::enable_shared_from_this<ZoRefReplyWriter>
{
public:
    using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using Done = std::function<void(bool keepAlive, boost::beast::error_code)>;

    static void start(Stream& stream, ZoRefReplyPlan plan, Done done);

    ZoRefReplyWriter(Stream& stream, ZoRefReplyPlan plan, Done done);

private:
    void onHead(boost::beast::error_code ec, std::size_t);
    void next();
    void writeStep();
    void onStep(boost::beast::error_code ec, std::size_t bytes);
    void onEnd(boost::beast::error_code ec, std::size_t);
    void dropConnection();

    Stream& clientStream;
    ZoRefReplyPlan replyPlan;
    Done onDone;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>>
        serializer;
    boost::asio::steady_timer timer;
    std::size_t index = 0;
    std::string current;
};

} // namespace zoai::refservice
