#pragma once

#include "zorefservicestate.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <memory>
#include <string>

namespace zoai::pushgw {
class Frame;
}

namespace zoai::refservice {

struct ZoRefVerifiedRequest;
struct ZoRefAnswer;

/// One push connection of the gateway: authenticates the user with the first frame, then checks
/// and answers every DATA frame. Lives on the server's I/O thread, kept alive by its own pending
/// operations (shared_from_this).
class ZoRefPushSession : public std::enable_shared_from_this<ZoRefPushSession>
{
public:
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    ZoRefPushSession(TlsStream&& stream, std::shared_ptr<ZoRefServiceState> state);

    /// Completes the WebSocket upgrade that request asked for.
    void run(boost::beast::http::request<boost::beast::http::string_body> request);

private:
    struct Outgoing
    {
        std::string bytes;
        bool closeAfter = false; ///< close the connection once this frame is out
    };
    struct StreamJob; // the sections of one answer still to send

    void onAccept(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void handleFrame(const zoai::pushgw::Frame& frame);
    void handleHello(const zoai::pushgw::Frame& frame);
    void handleData(const zoai::pushgw::Frame& frame);
    void startAnswer(std::int64_t id, std::int32_t businessId, const ZoRefVerifiedRequest& request,
        const ZoRefAnswer& answer);
    void sendRefusal(std::int64_t id, std::int32_t businessId, const std::string& requestId,
        int code, const std::string& msg, const char* status);
    void sendNext(const std::shared_ptr<StreamJob>& job);
    void sendError(int code, const std::string& msg, std::int64_t id, bool fatal, bool denied);
    void send(std::string bytes, bool closeAfter = false);
    void doWrite();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    void drop();

    boost::beast::websocket::stream<TlsStream> ws_;
    std::shared_ptr<ZoRefServiceState> state_;
    boost::beast::flat_buffer buffer_;
    std::deque<Outgoing> outgoing_;
    boost::asio::steady_timer helloTimer_;
    boost::asio::steady_timer freezeTimer_;
    int freezeMs_ = 0; // set by a request: pause reading before the next frame
    bool authenticated_ = false;
    bool closing_ = false;
    std::string connectionId_;
};

} // namespace zoai::refservice
