#pragma once

#include "common/zoairequestinfo.h"
#include "push/zoaipushagent.h"

#include <vector>

/// An agent without a push SDK for the engine's tests: it records the envelopes it is handed,
/// reports the status it is told and emits what the SDK would. Application thread only.
class FakePushAgent : public ZoAiPushAgent
{
public:
    struct Sent
    {
        ZoAiChat::RequestInfo envelope;
        quint64 id = 0;
    };

    FakePushAgent()
        : ZoAiPushAgent(nullptr)
    { }

    void detach() override { attached = false; }
    bool attach(int) override
    {
        attached = true;
        return true;
    }
    bool isEnabled() override { return true; }
    void prepare() override { ++prepared; }
    int status() const override { return currentStatus; }
    quint64 sendPayload(
        const ZoAiChat::RequestInfo& envelope, qint64* size, bool* handedOver) override
    {
        *handedOver = !cannotSend;
        if (cannotSend)
            return 0;
        if (size)
            *size = envelope.body.size();
        sent.push_back(Sent { envelope, ++lastSendId });
        return lastSendId;
    }

    /// Takes the status and reports it, as the push SDK does after a (re)connection.
    void reportStatus(int status)
    {
        currentStatus = status;
        emit sigStatusChanged(status);
    }
    /// Connected from the start: requests are handed over as they come.
    void connectNow() { currentStatus = 5; }

    std::vector<Sent> sent;
    int currentStatus = 0;
    /// Nothing reaches the SDK (nobody signed in, say): every envelope stays with the agent.
    bool cannotSend = false;
    int prepared = 0;
    bool attached = false;
    quint64 lastSendId = 0;
};
