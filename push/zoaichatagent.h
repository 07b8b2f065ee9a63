#pragma once

#include "push/zoaipushagent.h"

/// The long-connection agent: holds a push SDK channel, forwards what the SDK reports to the
/// engine as the signals of ZoAiPushAgent and sends serialised request envelopes.
///
/// One per process (agentInstance()), a child of ZoAiPushBizSdk; application thread only.
class ZoAiChatAgent : public ZoAiPushAgent
{
    Q_OBJECT

public:
    explicit ZoAiChatAgent(ZoAiPushBizSdk* parent);
    ~ZoAiChatAgent() override;

    /// Gives the channel back: disconnects this agent from it and releases it through the proxy.
    void detach() override;
    /// Takes a channel of the SDK and connects its three signals; on any failure the channel is
    /// given back at once. The argument is not used.
    bool attach(int) override;
    bool isEnabled() override;

    /// Refreshes the signed-in flag and forwards the proxy's load, status and error signals.
    void prepare() override;
    /// 0 without a proxy; otherwise the SDK's status (-1 without a manager). 5 means connected.
    int status() const override;
    /// Serialises the envelope and hands it to the channel. Nothing is sent (0, size untouched)
    /// while nobody is signed in or there is no channel, or when serialising fails.
    quint64 sendPayload(
        const ZoAiChat::RequestInfo& envelope, qint64* size, bool* handedOver) override;

    bool isLoggedIn() const { return loggedIn; }
    bool isAttached() const { return channel != nullptr; }

public slots:
    /// ("Responsed": the name the push SDK's channel is wired to, spelt so.)
    void onDataResponsed(quint64 id, const ai_notify::protocol::MessageItem& item);
    void onMessageReceived(const ai_notify::protocol::MessageItem& item);
    void onConnectionError(const ai_notify::protocol::ErrorInfo& info);
    void onUserChanged();

private:
    bool loggedIn = false;
};

/// The process-wide agent, made on the first call as a child of ZoAiPushBizSdk::instance(); null
/// without that object, and null for good once the agent has gone with it at process exit.
/// Application thread only.
ZoAiChatAgent* agentInstance();
