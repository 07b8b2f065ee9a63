#pragma once

#include <QtCore/QObject>
#include <memory>

class QNetworkAccessManager;
class ZoAiPushAgent;

/// What the engine talks to: the agent of the long connection and the network access manager of
/// its HTTP requests. The module's own come from productionTransports(); a test hands the engine
/// fakes of both.
class ZoAiEngineTransports
{
public:
    virtual ~ZoAiEngineTransports() = default;

    /// The long connection's agent, asked each time the engine needs one; null when there is none.
    /// It lives on the engine's thread and outlives the engine, or is guarded by it.
    virtual ZoAiPushAgent* pushAgent() = 0;
    /// The network access manager of all of the engine's HTTP requests, made once, with the
    /// engine, on its thread; the engine owns it.
    virtual std::unique_ptr<QNetworkAccessManager> createNetwork() = 0;
};

/// The process-wide agent (agentInstance()) and a ZoHttpNetworkAccessManager, which serves HTTP
/// through libcurl or, as the host chooses, Qt's own transport.
std::unique_ptr<ZoAiEngineTransports> productionTransports();
