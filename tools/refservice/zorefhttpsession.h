#pragma once

#include "zorefservicestate.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>
#include <optional>

namespace zoai::refservice {

/// One accepted TLS connection of the service: answers HTTP requests (the connector endpoint)
/// until the client asks for a WebSocket upgrade of the push path, then hands the stream to a
/// ZoRefPushSession. Lives on the server's I/O thread.
class ZoRefHttpSession : public std::enable_shared_from_this<ZoRefHttpSession>
{
public:
    ZoRefHttpSession(boost::asio::ip::tcp::socket&& socket, boost::asio::ssl::context& tls,
        std::shared_ptr<ZoRefServiceState> state);
    void run();

private:
    void onHandshake(boost::beast::error_code ec);
    void doRead();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    void onWrite(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
    void shutdown();

    boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
    std::shared_ptr<ZoRefServiceState> state;
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    std::shared_ptr<void> currentResponse; // the response being written
};

} // namespace zoai::refservice
