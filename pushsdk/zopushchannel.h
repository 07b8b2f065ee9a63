#pragma once

#include "host/cloudnotify/cloudnotifychannel.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

class ZoPushManager;

/// A business channel of the push SDK: sends payloads through its manager's connection and
/// carries the answers to them. A QObject child of ZoPushManager, on the application thread.
class ZoPushChannel : public QObject, public CloudNotifyChannel
{
    Q_OBJECT

public:
    ZoPushChannel(int businessId, ZoPushManager* manager);
    ~ZoPushChannel() override;

    bool connectSignal(
        const char* signal, const QObject* receiver, const char* member, int type) override;
    void disconnectReceiver(const QObject* receiver, const char* member) override;
    quint64 send(int kind, const QByteArray& payload, int flags) override;

    int businessId() const { return businessIdValue; }
    /// Cuts the channel off: no signal reaches any receiver and send() fails from now on.
    void retire();

signals:
    void sigDataResp(quint64 id, const ai_notify::protocol::MessageItem& item);
    void sigMessageReceived(const ai_notify::protocol::MessageItem& item);
    void sigError(ai_notify::protocol::ErrorInfo error);

private:
    const int businessIdValue;
    QPointer<ZoPushManager> channelManager; // the owner; null once retired
};
