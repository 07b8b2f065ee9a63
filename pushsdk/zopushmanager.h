#pragma once

#include "host/cloudnotify/cloudnotifymanager.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <map>

class ZoPushChannel;
class ZoPushConnection;

/// The push SDK's process-wide manager: one registration, one push connection, any number of
/// business channels. Lives on the application thread as a child of the application object
/// (so it goes with it at exit); the client gives it back with release().
class ZoPushManager : public QObject, public CloudNotifyManager
{
    Q_OBJECT

public:
    /// The live manager, made on first use; null without an application object.
    static ZoPushManager* instance();

    int init() override;
    bool connectSignal(
        const char* signal, const QObject* receiver, const char* member, int type) override;
    void reserved() override;
    void registerAuth(const AuthInfo* info) override;
    void unregisterAuth() override;
    CloudNotifyChannel* createChannel(const int& businessId) override;
    void releaseChannel(CloudNotifyChannel* channel) override;
    int status() override;
    void release() override;

    /// ZoPushChannel::send: the id of the DATA frame, 0 when nothing was sent.
    quint64 sendFromChannel(ZoPushChannel* channel, int kind, const QByteArray& payload, int flags);

signals:
    void sigStatusChanged(int status);
    void sigReportDcData(const QString& name, const QMap<QString, QString>& fields);
    void sigError(ai_notify::protocol::ErrorInfo error);

private:
    explicit ZoPushManager(QObject* parent);
    ~ZoPushManager() override;

    bool onOwnThread(const char* what) const;
    void onDataResponse(quint64 id, const ai_notify::protocol::MessageItem& item, bool last);
    void onPushMessage(int businessId, const ai_notify::protocol::MessageItem& item);
    void onRequestRefused(quint64 id, const ai_notify::protocol::ErrorInfo& error);

    ZoPushConnection* connection_;
    QList<ZoPushChannel*> channels_; // children of this object
    std::map<quint64, QPointer<ZoPushChannel>> pending_; // DATA id -> the channel awaiting answers
    quint64 nextId_ = 1;
    bool released_ = false;
};
