#pragma once

#include "zorefservicestate.h"
#include "zoreftextkind.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace zoai::pushgw {
class Frame;
}

namespace zoai::refservice {

struct ZoRefVerifiedRequest;
struct ZoRefAnswer;
struct ZoRefTurnRequest;
struct ZoRefUpstreamError;
class ZoRefUpstreamTurn;

/// One push connection of the gateway: authenticates the user with the first frame, then checks
/// and answers every DATA frame. Lives on the server's I/O thread, kept alive by its own pending
/// operations (shared_from_this).
class ZoRefPushSession : public std::enable_shared_from_this<ZoRefPushSession>
{
public:
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    ZoRefPushSession(TlsStream&& stream, std::shared_ptr<ZoRefServiceState> state);
    /// Closes the upstream requests of turns still answering: nobody is left to hear them.
    ~ZoRefPushSession();

    /// Completes the WebSocket upgrade that request asked for.
    void run(const boost::beast::http::request<boost::beast::http::string_body>& request);

private:
    struct Outgoing
    {
        std::string bytes;
        bool closeAfter = false; ///< close the connection once this frame is out
    };
    struct StreamJob; // the sections of one answer still to send
    /// A turn the upstream model is answering, and where its sections go.
    struct UpstreamJob
    {
        std::shared_ptr<ZoRefUpstreamTurn> turn;
        std::int64_t dataId = 0;
        std::string requestId;
        int nextIndex = 1;
    };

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
    /// Whether the upstream answers this payload: a "chat" action while an upstream is set.
    /// Refuses a chat turn without a question itself.
    bool forwardToUpstream(
        std::int64_t id, std::int32_t businessId, const ZoRefVerifiedRequest& request);
    void startUpstreamTurn(std::int64_t id, const std::string& requestId, ZoRefTurnRequest turn);
    void sendUpstreamSection(std::uint64_t job, const std::string& text, ZoRefTextKind kind,
        bool finished, const std::string& reason);
    void sendUpstreamError(std::uint64_t job, const ZoRefUpstreamError& error);
    void cancelUpstreamTurns();
    void sendError(int code, const std::string& msg, std::int64_t id, bool fatal, bool denied);
    void send(std::string bytes, bool closeAfter = false);
    void doWrite();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    void drop();

    boost::beast::websocket::stream<TlsStream> ws;
    std::shared_ptr<ZoRefServiceState> state;
    boost::beast::flat_buffer buffer;
    std::deque<Outgoing> outgoing;
    boost::asio::steady_timer helloTimer;
    boost::asio::steady_timer freezeTimer;
    int freezeMs = 0; // set by a request: pause reading before the next frame
    bool authenticated = false;
    bool closing = false;
    std::string connectionId;
    std::map<std::uint64_t, UpstreamJob> upstreamJobs; // by a number of this session's own
    std::uint64_t nextUpstreamJob = 1;
};

} // namespace zoai::refservice
