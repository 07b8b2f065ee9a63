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
    net::io_context io { 1 };
    net::ssl::context tls { net::ssl::context::tls_server };
    tcp::acceptor acceptor { io };
    std::unique_ptr<net::signal_set> signals;
    std::shared_ptr<ZoRefServiceState> state;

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
    : config_(std::move(config))
    , port_(config_.port)
{ }

ZoRefServer::~ZoRefServer()
{
    stop();
}

bool ZoRefServer::start(std::string& error)
{
    if (running())
        return true;
    if (!httpApi_) {
        httpApi_ = ZoRefHttpApi::create(config_.http, error);
        if (!httpApi_)
            return false;
    }
    if (!config_.upstream.url.empty() && !upstream_) {
        upstream_ = ZoRefUpstream::create(config_.upstream, error);
        if (!upstream_)
            return false;
        httpApi_->forwardChatTurns(true);
    }
    auto runtime = std::make_unique<Runtime>();
    boost::system::error_code ec;

    runtime->tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2
            | net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1
            | net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use,
        ec);
    if (!ec)
        runtime->tls.use_certificate_chain_file(config_.certFile, ec);
    if (ec) {
        error = "cannot load certificate " + config_.certFile + ": " + ec.message();
        return false;
    }
    runtime->tls.use_private_key_file(config_.keyFile, net::ssl::context::pem, ec);
    if (ec) {
        error = "cannot load private key " + config_.keyFile + ": " + ec.message();
        return false;
    }

    const auto address = net::ip::make_address(config_.listenHost, ec);
    if (ec) {
        error = "bad listen address " + config_.listenHost;
        return false;
    }
    const tcp::endpoint endpoint(address, port_);
    runtime->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        runtime->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        runtime->acceptor.bind(endpoint, ec);
    if (!ec)
        runtime->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + urlHost(config_.listenHost) + ":" + std::to_string(port_)
            + ": " + ec.message();
        return false;
    }
    port_ = runtime->acceptor.local_endpoint().port();

    state_ = std::make_shared<ZoRefServiceState>(config_);
    state_->port = port_;
    state_->httpApi = httpApi_;
    state_->upstream = upstream_;
    const std::string host = config_.publicHost.empty() ? config_.listenHost : config_.publicHost;
    state_->gatewayUrl = "wss://" + urlHost(host) + ":" + std::to_string(port_) + "/push/v1";
    runtime->state = state_;

    if (handleSignals_) {
        runtime->signals = std::make_unique<net::signal_set>(runtime->io, SIGINT, SIGTERM);
        runtime->signals->async_wait(
            [io = &runtime->io](boost::system::error_code, int) { io->stop(); });
    }
    runtime->doAccept();
    runtime_ = std::move(runtime);
    thread_ = std::thread([io = &runtime_->io] { io->run(); });
    return true;
}

void ZoRefServer::stop()
{
    if (!runtime_)
        return;
    runtime_->io.stop();
    if (thread_.joinable())
        thread_.join();
    runtime_.reset();
}

void ZoRefServer::wait()
{
    if (thread_.joinable())
        thread_.join();
}

std::string ZoRefServer::connectorUrl() const
{
    const std::string host = config_.publicHost.empty() ? config_.listenHost : config_.publicHost;
    return "https://" + urlHost(host) + ":" + std::to_string(port_) + "/api/v2/connectors";
}

std::string ZoRefServer::baseUrl() const
{
    const std::string host = config_.publicHost.empty() ? config_.listenHost : config_.publicHost;
    return "https://" + urlHost(host) + ":" + std::to_string(port_);
}

ZoRefCounters ZoRefServer::counters() const
{
    ZoRefCounters c;
    if (!state_)
        return c;
    c.connectorRequests = state_->connectorRequests;
    c.upgrades = state_->upgrades;
    c.helloAccepted = state_->helloAccepted;
    c.helloRefused = state_->helloRefused;
    c.dataFrames = state_->dataFrames;
    c.refusedPayloads = state_->refusedPayloads;
    c.sectionsSent = state_->sectionsSent;
    return c;
}

} // namespace zoai::refservice
