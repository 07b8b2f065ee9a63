#pragma once

#include "zorefserviceconfig.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace zoai::refservice {

class ZoRefHttpApi;
class ZoRefUpstream;

/// Counts of what the gateway saw, for tests and the benchmark. Read from any thread.
struct ZoRefCounters
{
    std::uint64_t connectorRequests = 0; ///< answered GETs of the connector endpoint
    std::uint64_t upgrades = 0; ///< WebSocket connections accepted
    std::uint64_t helloAccepted = 0;
    std::uint64_t helloRefused = 0; ///< unknown user, wrong session or denied user
    std::uint64_t dataFrames = 0;
    std::uint64_t refusedPayloads = 0; ///< undecodable, unsigned or wrongly signed payloads
    std::uint64_t sectionsSent = 0;
};

/// What the listener and every session of one run share. The configuration is fixed for the
/// run; the counters are atomics because tests read them from their own thread.
struct ZoRefServiceState
{
    explicit ZoRefServiceState(ZoRefServiceConfig c)
        : config(std::move(c))
    { }

    const ZoRefServiceConfig config;
    std::uint16_t port = 0; ///< the bound port; set before the first connection is accepted
    std::string gatewayUrl; ///< "wss://host:port/push/v1", what the connector hands out
    std::shared_ptr<ZoRefHttpApi> httpApi; ///< the key service and the chat API
    std::shared_ptr<ZoRefUpstream> upstream; ///< null: the built-in assistant answers

    std::atomic<std::uint64_t> connectorRequests { 0 };
    std::atomic<std::uint64_t> upgrades { 0 };
    std::atomic<std::uint64_t> helloAccepted { 0 };
    std::atomic<std::uint64_t> helloRefused { 0 };
    std::atomic<std::uint64_t> dataFrames { 0 };
    std::atomic<std::uint64_t> refusedPayloads { 0 };
    std::atomic<std::uint64_t> sectionsSent { 0 };
    std::atomic<std::uint64_t> nextConnectionId { 1 };
};

} // namespace zoai::refservice
