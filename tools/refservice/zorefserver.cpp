/*
 * Runs a TLS listener on one I/O thread and hands accepted sockets to sessions. start() first
 * makes the HTTP API and upstream objects that outlive a restart, then builds a fresh Runtime with
 * certificate, acceptor and shared state, and starts the thread last, so a failed step returns
 * with a reason in error and no thread running. stop() ends the loop, joins the thread and
 * destroys the Runtime, in that order. The port and the shared state stay in the server object, so
 * the counters can still be read after stop().
 */
#include "zorefserver.h"

#include "zorefhttpapi.h"
#include "zorefhttpsession.h"
#include "zorefupstream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <csignal>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace zoai::refservice {

namespace {

std::string urlHost(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

/// Everything that lives on the I/O thread. Destroying the io_context destroys the handlers
/// still queued in it, and with them the sessions they keep alive.
struct ZoRefServer::Runtime
{
    // Declared first and so destroyed last: the acceptor and the signal set need their context
    // alive when they go. The 1 tells Asio that a single thread runs it.
    net::io_context io { 1 };
    net::ssl::context tls { net::ssl::context::tls_server };
    tcp::acceptor acceptor { io };
    std::unique_ptr<net::signal_set> signals;
    std::shared_ptr<ZoRefServiceState> state;

    // Keeps one accept pending; its handler queues the next. The captured this stays valid because
    // stop() joins the thread before it destroys the Runtime.
    void doAccept()
    {
        acceptor.async_accept(io, [this](boost::system::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open())
                return;
            if (!ec) {
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<ZoRefHttpSession>(std::move(socket), tls, state)->run();
            }
            doAccept();
        });
    }
};

ZoRefServer::ZoRefServer(ZoRefServiceConfig config)
    : serviceConfig(std::move(config))
    , portValue(serviceConfig.port)
{ }

ZoRefServer::~ZoRefServer()
{
    stop();
}

bool ZoRefServer::start(std::string& error)
{
    // running() means joinable, so a thread that a signal has ended still counts until stop() or
    // wait() joins it.
    if (running())
        return true;
    if (!httpApiValue) {
        httpApiValue = ZoRefHttpApi::create(serviceConfig.http, error);
        if (!httpApiValue)
            return false;
    }
    if (!serviceConfig.upstream.url.empty() && !upstreamValue) {
        upstreamValue = ZoRefUpstream::create(serviceConfig.upstream, error);
        if (!upstreamValue)
            return false;
        httpApiValue->forwardChatTurns(true);
    }
    auto runtime = std::make_unique<Runtime>();
    boost::system::error_code ec;

    runtime->tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2
            | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1
            | net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
        ec);
    // From here on ec guards the chain: a step runs only if the one before it succeeded, and the
    // check after the chain reports the first error.
    if (!ec)
        runtime->tls.use_certificate_chain_file(serviceConfig.certFile, ec);
    if (ec) {
        error = "cannot load certificate " + serviceConfig.certFile + ": " + ec.message();
        return false;
    }
    runtime->tls.use_private_key_file(serviceConfig.keyFile, net::ssl::context::pem, ec);
    if (ec) {
        error = "cannot load private key " + serviceConfig.keyFile + ": " + ec.message();
        return false;
    }

    const auto address = net::ip::make_address(serviceConfig.listenHost, ec);
    if (ec) {
        error = "bad listen address " + serviceConfig.listenHost;
        return false;
    }
    const tcp::endpoint endpoint(address, portValue);
    runtime->acceptor.open(endpoint.protocol(), ec);
    // This must come before bind(). Without it, a restart on the same port can fail while old
    // connections linger in TIME_WAIT.
    if (!ec)
        runtime->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        runtime->acceptor.bind(endpoint, ec);
    if (!ec)
        runtime->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + urlHost(serviceConfig.listenHost) + ":"
            + std::to_string(portValue) + ": " + ec.message();
        return false;
    }
    // With port 0 the system picks one, say 40123. Storing it puts the real port into the URLs and
    // makes the next start() bind the same one.
    portValue = runtime->acceptor.local_endpoint().port();

    // A new state per start, so the counters begin at zero again. It is filled in completely
    // before the first accept is queued, because sessions read it.
    state = std::make_shared<ZoRefServiceState>(serviceConfig);
    state->port = portValue;
    state->httpApi = httpApiValue;
    state->upstream = upstreamValue;
    const std::string host
        = serviceConfig.publicHost.empty() ? serviceConfig.listenHost : serviceConfig.publicHost;
    state->gatewayUrl = "wss://" + urlHost(host) + ":" + std::to_string(portValue) + "/push/v1";
    runtime->state = state;

    if (handlesSignals) {
        runtime->signals = std::make_unique<net::signal_set>(runtime->io, SIGINT, SIGTERM);
        // A signal just stops the loop, which lets wait() return; the Runtime itself is freed by
        // stop() or the destructor.
        runtime->signals->async_wait(
            [io = &runtime->io](boost::system::error_code, int) { io->stop(); });
    }
    // The first accept must be queued before the thread starts: run() returns at once when its
    // context has no work.
    runtime->doAccept();
    ioRuntime = std::move(runtime);
    thread = std::thread([io = &ioRuntime->io] { io->run(); });
    return true;
}

void ZoRefServer::stop()
{
    if (!ioRuntime)
        return;
    // After io.stop() no further handler begins, the join waits for one still executing, and only
    // then may reset() destroy what the handlers use. The thread is not joinable here if wait()
    // has already joined it.
    ioRuntime->io.stop();
    if (thread.joinable())
        thread.join();
    ioRuntime.reset();
}

void ZoRefServer::wait()
{
    // Leaves ioRuntime in place, so the listening socket stays open until stop() or the destructor
    // runs.
    if (thread.joinable())
        thread.join();
}

std::string ZoRefServer::connectorUrl() const
{
    const std::string host
        = serviceConfig.publicHost.empty() ? serviceConfig.listenHost : serviceConfig.publicHost;
    return "https://" + urlHost(host) + ":" + std::to_string(portValue) + "/api/v2/connectors";
}

std::string ZoRefServer::baseUrl() const
{
    const std::string host
        = serviceConfig.publicHost.empty() ? serviceConfig.listenHost : serviceConfig.publicHost;
    return "https://" + urlHost(host) + ":" + std::to_string(portValue);
}

ZoRefCounters ZoRefServer::counters() const
{
    // All zero before the first successful start(). Each atomic is read by itself, so while
    // sessions run the values may stem from slightly different moments.
    ZoRefCounters c;
    if (!state)
        return c;
    c.connectorRequests = state->connectorRequests;
    c.upgrades = state->upgrades;
    c.helloAccepted = state->helloAccepted;
    c.helloRefused = state->helloRefused;
    c.dataFrames = state->dataFrames;
    c.refusedPayloads = state->refusedPayloads;
    c.sectionsSent = state->sectionsSent;
    return c;
}

} // namespace zoai::refservice
