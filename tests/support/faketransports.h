#pragma once

#include "engine/zoaienginetransports.h"
#include "fakenetwork.h"
#include "http/zohttpnetworkaccessmanager.h"

#include <functional>
#include <memory>

class ZoAiPushAgent;

/// Engine transports of a test's choosing: the agent it names (null: the engine has none) and a
/// FakeNetwork, or the module's real network access manager.
class TestTransports : public ZoAiEngineTransports
{
public:
    ZoAiPushAgent* pushAgent() override { return agent; }
    std::unique_ptr<QNetworkAccessManager> createNetwork() override
    {
        if (realNetwork)
            return std::make_unique<ZoHttpNetworkAccessManager>();
        auto network = std::make_unique<FakeNetwork>();
        if (made)
            *made = network.get();
        return network;
    }

    ZoAiPushAgent* agent = nullptr;
    bool realNetwork = false;
    /// Receives the FakeNetwork made for the engine (it lives as long as the engine).
    FakeNetwork** made = nullptr;
};

/// The agent given (or none) with a FakeNetwork, which *network receives when asked for.
inline std::unique_ptr<ZoAiEngineTransports> fakeTransports(
    ZoAiPushAgent* agent, FakeNetwork** network = nullptr)
{
    auto transports = std::make_unique<TestTransports>();
    transports->agent = agent;
    transports->made = network;
    return transports;
}

/// The agent given (or none) with the module's own network access manager, for real HTTP.
inline std::unique_ptr<ZoAiEngineTransports> realNetworkTransports(ZoAiPushAgent* agent)
{
    auto transports = std::make_unique<TestTransports>();
    transports->agent = agent;
    transports->realNetwork = true;
    return transports;
}
