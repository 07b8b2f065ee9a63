#pragma once

#include "common/zoairequestinfo.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

class CloudNotifyChannel;
class ZoAiPushBizSdk;
class ZoAiPushSdkProxy;

/// The engine's door to the push connection: a channel of the push SDK reached through the
/// process-wide proxy. The engine knows the agent by this interface alone; ZoAiChatAgent is the
/// module's own. Application thread only.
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

    /// Refreshes whether a user is signed in, and wires the push SDK's load, status and error
    /// reports to this agent's signals.
    virtual void prepare() = 0;
    /// The push connection's status; 5 means connected.
    virtual int status() const = 0;
    /// Serialises the envelope and hands it to the push SDK's send(). handedOver tells whether it
    /// got there: not when nobody is signed in, there is no channel or the envelope could not be
    /// serialised (size is then left alone). Returns what send() answered, or 0; what that number
    /// means is the SDK's business, and a frame handed over counts as sent whatever it is.
    virtual quint64 sendPayload(
        const ZoAiChat::RequestInfo& envelope, qint64* size, bool* handedOver)
        = 0;

    /// The push registration object, which registers the user before the agent attaches; null
    /// when there is none, or once it has gone.
    ZoAiPushBizSdk* pushBizSdk() const;

signals:
    void sigSdkLoad();
    void sigStatusChanged(int status);
    /// An answer of the push SDK, with the number it gives it.
    void sigRespond(quint64 id, const ai_notify::protocol::MessageItem& item);
    /// A message the service pushed.
    void sigMessage(const ai_notify::protocol::MessageItem& item);
    void sigError(ai_notify::protocol::ErrorInfo info);

protected:
    /// Owned by the push registration object, which outlives the agent in practice; guarded all
    /// the same, since both go at process exit.
    QPointer<ZoAiPushSdkProxy> proxy;
    /// Owned by the SDK's manager; null until attach() succeeds.
    CloudNotifyChannel* channel = nullptr;
    /// The agent's parent.
    QPointer<ZoAiPushBizSdk> bizSdk;
};
