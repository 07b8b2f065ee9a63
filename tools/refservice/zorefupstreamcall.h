#pragma once

#include "zorefssereader.h"
#include "zoreftextjoiner.h"
#include "zoreftextkind.h"
#include "zorefupstreamerror.h"

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zoai::refservice {

class ZoRefUpstream;

/// One streaming chat-completions request to the upstream, on a connection of its own: look-up,
/// connection (loopback only for plain http), TLS with peer and host name checks, the POST, then
/// the event stream read as it arrives. Runs on the executor it was made with (the service's
/// I/O thread) and is kept alive by its own pending operations.
///
/// Exactly one of finish() and fail() follows, after any number of text() calls, unless
/// cancel() came first: then nothing more is called and the connection is closed at once. A
/// refusal (a status other than 200) fails with HttpStatus, the wait it asked for and whether
/// it said the prompt was too long for the model; what to do about it is the turn's business.
class ZoRefUpstreamCall : public std::enable_shared_from_this<ZoRefUpstreamCall>
{
public:
    struct Events
    {
        /// A piece of the answer or of the reasoning before it: whole UTF-8 characters.
        std::function<void(const std::string& text, ZoRefTextKind kind)> text;
        std::function<void(const std::string& finishReason)> finish; ///< "stop", "length", ...
        std::function<void(const ZoRefUpstreamError& error)> fail;
    };

    ZoRefUpstreamCall(boost::asio::any_io_executor executor,
        std::shared_ptr<ZoRefUpstream> upstream, Events events);

    /// Sends body (a chat-completions request with "stream": true).
    void start(std::string body);
    void cancel();

private:
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

    boost::beast::tcp_stream& tcp();
    template<class F> void withStream(F&& f)
    {
        if (tls)
            f(*tls);
        else
            f(*plain);
    }

    void onResolve(
        boost::beast::error_code ec, const boost::asio::ip::tcp::resolver::results_type& results);
    void onConnect(boost::beast::error_code ec, const boost::asio::ip::tcp::endpoint&);
    void onHandshake(boost::beast::error_code ec);
    void onWrite(boost::beast::error_code ec, std::size_t);
    void onHeader(boost::beast::error_code ec, std::size_t);
    void readErrorBody();
    void onErrorBody(boost::beast::error_code ec, std::size_t);
    void readBody();
    void onBody(boost::beast::error_code ec, std::size_t);
    /// One stream event; false once the call is over.
    bool onEvent(const ZoRefSseEvent& event);
    /// Hands text on once it is whole characters; false once the call is over.
    bool emitText(const std::string& text, ZoRefTextKind kind);
    /// The refusal with the status of the head, once its body (or as much as came) is read.
    void refuse();
    void succeed(const std::string& finishReason);
    void fail(ZoRefUpstreamFault fault, const std::string& detail);
    void close();

    std::shared_ptr<ZoRefUpstream> upstreamService;
    Events events;
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::steady_timer resolveTimer;
    std::optional<boost::beast::tcp_stream> plain;
    std::optional<TlsStream> tls;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::flat_buffer buffer;
    std::optional<Parser> parser;
    std::array<char, std::size_t { 16 } * 1024> chunk {};
    std::string errorBody; ///< the start of a refusal's body, for the log
    ZoRefSseReader sse;
    ZoRefTextJoiner answerText;
    ZoRefTextJoiner reasoningText;
    bool over = false;
};

} // namespace zoai::refservice
