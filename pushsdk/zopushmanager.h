#pragma once

#include "host/cloudnotify/cloudnotifymanager.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <map>
#include <string>
#include <vector>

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

    /// A DATA frame awaiting its answers.
    struct Pending
    {
        QPointer<ZoPushChannel> channel;
        std::string requestId; ///< whom a failing answer of ours addresses; empty: nobody
    };
    /// An answer of the plug-in's own for a send it cannot get answered.
    struct OwnAnswer
    {
        QPointer<ZoPushChannel> channel;
        quint64 id = 0;
        ai_notify::protocol::MessageItem item;
    };

    bool onOwnThread(const char* what) const;
    void onDataResponse(quint64 id, const ai_notify::protocol::MessageItem& item, bool last);
    void onPushMessage(int businessId, const ai_notify::protocol::MessageItem& item);
    void onRequestRefused(quint64 id, const ai_notify::protocol::ErrorInfo& error);
    void onConnectionLost();
    /// Emits the answers on their channels at the next turn of the event loop: never from inside
    /// a call of the client (send) or a change of the connection's state.
    void answerLater(std::vector<OwnAnswer> answers);

    ZoPushConnection* connection;
    QList<ZoPushChannel*> channels; // children of this object
    std::map<quint64, Pending> pendingAnswers; // DATA id -> who awaits its answers
    quint64 nextId = 1;
    bool released = false;
};
