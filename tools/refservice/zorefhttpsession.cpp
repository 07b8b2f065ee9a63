/*
 * Runs one TLS connection as a chain of asynchronous steps: handshake, read, answer, write, then
 * the next read while the connection is kept alive. Each pending step holds a shared_ptr to the
 * session, so a handler that returns without starting another step lets the session and its socket
 * go. A request is tried as a push upgrade, then as an API path, and last as the connector
 * endpoint or a 404. Requests are taken one at a time, because the next read starts only in
 * onWrite, which the reply writers reach through their done callback.
 */
#include "zorefhttpsession.h"

#include "zorefhttpapi.h"
#include "zoreflivereplywriter.h"
#include "zorefpushsession.h"
#include "zorefreplywriter.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace zoai::refservice {

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
// 65536 bytes. A larger body makes the read fail, and onRead then drops the connection without an
// HTTP answer.
constexpr std::size_t kRequestBodyLimit = std::size_t { 64 } * 1024;

std::string json(const QJsonObject& object)
{
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

ZoRefHttpSession::ZoRefHttpSession(
    net::ip::tcp::socket&& socket, net::ssl::context& tls, std::shared_ptr<ZoRefServiceState> state)
    : stream(std::move(socket), tls)
    , state(std::move(state))
{ }

void ZoRefHttpSession::run()
{
    // shared_from_this below needs a shared_ptr that already owns the session, so this cannot move
    // into the constructor.
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    stream.async_handshake(net::ssl::stream_base::server,
        beast::bind_front_handler(&ZoRefHttpSession::onHandshake, shared_from_this()));
}

void ZoRefHttpSession::onHandshake(beast::error_code ec)
{
    if (!ec)
        doRead();
}

void ZoRefHttpSession::doRead()
{
    // A parser takes a single message, so each request gets a new one. The buffer is kept, since
    // it may already hold the start of the next request.
    parser.emplace();
    parser->body_limit(kRequestBodyLimit);
    // One deadline for the idle wait and the whole request together.
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    http::async_read(stream, buffer, *parser,
        beast::bind_front_handler(&ZoRefHttpSession::onRead, shared_from_this()));
}

void ZoRefHttpSession::onRead(beast::error_code ec, std::size_t)
{
    if (ec == http::error::end_of_stream) {
        shutdown();
        return;
    }
    if (ec)
        return;

    // The target is compared whole, so an upgrade of "/push/v1?a=1" falls through to the ordinary
    // answers. After the move this session must not touch the stream again.
    if (beast::websocket::is_upgrade(parser->get())) {
        const auto target = parser->get().target();
        if (target == "/push/v1") {
            std::make_shared<ZoRefPushSession>(std::move(stream), state)->run(parser->release());
            return;
        }
    }

    const auto& request = parser->get();
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    if (state->httpApi && state->httpApi->handles(path)) {
        ZoRefReplyPlan plan = state->httpApi->handle(request);
        // The live writer holds only references to the stream and buffer, so this captured pointer
        // keeps both alive until the answer is done.
        auto done = [self = shared_from_this()](bool keepAlive, beast::error_code written) {
            self->onWrite(keepAlive, written, 0);
        };
        if (plan.live && state->upstream)
            ZoRefLiveReplyWriter::start(
                stream, buffer, state->upstream, std::move(plan), std::move(done));
        else
            ZoRefReplyWriter::start(stream, std::move(plan), std::move(done));
        return;
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    // Needs the version set first: HTTP/1.0 and 1.1 express keep-alive differently.
    response->keep_alive(request.keep_alive());
    response->set(http::field::server, "zoai-refservice");
    response->set(http::field::content_type, "application/json");
    response->set(http::field::cache_control, "no-store");

    if (path == "/api/v2/connectors") {
        if (request.method() != http::verb::get) {
            response->result(http::status::method_not_allowed);
            response->body() = json({ { QStringLiteral("code"), 405 },
                { QStringLiteral("msg"), QStringLiteral("method not allowed") } });
        } else {
            state->connectorRequests++;
            QJsonObject data;
            data.insert(QStringLiteral("gateways"),
                QJsonArray { QString::fromStdString(state->gatewayUrl) });
            data.insert(QStringLiteral("ping_interval_ms"), state->config.pingIntervalMs);
            response->result(http::status::ok);
            response->body() = json(
                { { QStringLiteral("code"), 0 }, { QStringLiteral("msg"), QStringLiteral("ok") },
                    { QStringLiteral("data"), data } });
        }
    } else {
        response->result(http::status::not_found);
        response->body() = json({ { QStringLiteral("code"), 404 },
            { QStringLiteral("msg"), QStringLiteral("not found") } });
    }
    // Derives Content-Length from the body, so it must follow the last change to it.
    response->prepare_payload();
    // async_write does not own the message; this member holds it until onWrite.
    currentResponse = response;
    http::async_write(stream, *response,
        beast::bind_front_handler(
            &ZoRefHttpSession::onWrite, shared_from_this(), response->keep_alive()));
}

void ZoRefHttpSession::onWrite(bool keepAlive, beast::error_code ec, std::size_t)
{
    currentResponse.reset();
    if (ec)
        return;
    if (!keepAlive) {
        shutdown();
        return;
    }
    doRead();
}

void ZoRefHttpSession::shutdown()
{
    // The TLS shutdown waits for the peer's reply, so a silent client is cut off after five
    // seconds.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    stream.async_shutdown([self = shared_from_this()](beast::error_code) {});
}

} // namespace zoai::refservice
