#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>

class CloudNotifyChannel;
class ZoAiPushBizSdk;
class ZoAiPushSdkProxy;

/// The engine's door to the push connection: a channel of the push SDK reached through the
/// process-wide proxy. Application thread only.
class ZoAiPushAgent : public QObject
{
    Q_OBJECT

public:
    explicit ZoAiPushAgent(QObject* parent)
        : QObject(parent)
    { }

    /// Gives the channel back to the SDK; nothing while detached.
    virtual void detach() = 0;
    /// Connects the agent to a channel of the SDK; true when attached.
    virtual bool attach(int) = 0;
    virtual bool isEnabled() = 0;

protected:
    /// Owned by the push registration object, which outlives the agent in practice; guarded all
    /// the same, since both go at process exit.
    QPointer<ZoAiPushSdkProxy> proxy;
    /// Owned by the SDK's manager; null until attach() succeeds.
    CloudNotifyChannel* channel = nullptr;
    /// The agent's parent.
    QPointer<ZoAiPushBizSdk> bizSdk;
};
