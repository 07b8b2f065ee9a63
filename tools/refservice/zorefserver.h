#pragma once

#include "zorefservicestate.h"

#include <memory>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace zoai::refservice {

/// The local reference service: one TLS port serving the connector endpoint
/// ("GET /api/v2/connectors") and the push gateway ("/push/v1", WebSocket), run by one I/O
/// thread of its own. start()/stop() may be called from any single controlling thread; a
/// stopped server starts again on the port it had, so clients can reconnect to it.
class ZoRefServer
{
public:
    explicit ZoRefServer(ZoRefServiceConfig config);
    ~ZoRefServer();
    ZoRefServer(const ZoRefServer&) = delete;
    ZoRefServer& operator=(const ZoRefServer&) = delete;

    /// Loads the certificate, binds and starts the I/O thread. False with a reason in error.
    bool start(std::string& error);
    /// Closes the listener and every connection abruptly and joins the I/O thread.
    void stop();
    /// Blocks until the I/O thread ends (the executable; SIGINT/SIGTERM end it).
    void wait();
    /// Makes SIGINT and SIGTERM stop the server; call before start().
    void handleSignals() { handlesSignals = true; }

    bool running() const { return thread.joinable(); }
    std::uint16_t port() const { return portValue; }
    /// "https://host:port/api/v2/connectors"
    std::string connectorUrl() const;
    ZoRefCounters counters() const;
    /// "https://host:port", the base of the key service and of the chat API paths.
    std::string baseUrl() const;
    /// The key service and the chat API; made by the first start() and kept across restarts.
    std::shared_ptr<ZoRefHttpApi> httpApi() const { return httpApiValue; }
    /// The upstream model (null without one); made by the first start() and kept across
    /// restarts, with its conversations.
    std::shared_ptr<ZoRefUpstream> upstream() const { return upstreamValue; }

private:
    struct Runtime;

    ZoRefServiceConfig serviceConfig;
    std::uint16_t portValue = 0;
    bool handlesSignals = false;
    std::shared_ptr<ZoRefServiceState> state;
    std::unique_ptr<Runtime> ioRuntime;
    std::shared_ptr<ZoRefHttpApi> httpApiValue;
    std::shared_ptr<ZoRefUpstream> upstreamValue;
    std::thread thread;
};

} // namespace zoai::refservice
