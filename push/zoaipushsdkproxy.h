#pragma once

#include "host/cloudnotify/authinfo.h"
#include "host/cloudnotify/errorinfo.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

class CloudNotifyChannel;
class CloudNotifyManager;
class QLibrary;

/// Loads the push SDK plug-in on first need, holds its manager and turns the manager's
/// string-based signals into ordinary Qt signals of this object.
///
/// Lives on the application thread and is owned by ZoAiPushBizSdk. The SDK may emit from a thread
/// of its own; its signals reach this object's signals through automatic connections, so whoever
/// listens here runs on the application thread. Every call through to the manager is skipped
/// while there is none.
class ZoAiPushSdkProxy : public QObject
{
    Q_OBJECT

public:
    ZoAiPushSdkProxy();
    ~ZoAiPushSdkProxy() override;

    /// Loads the plug-in, resolves its manager and wires the manager's signals; once the library
    /// is loaded this answers true at once, so the SDK is resolved at most once.
    bool _loadLib();

    /// The manager's status, or -1 without a manager. 5 means connected.
    int status() const;
    /// A business channel of the manager, or null.
    CloudNotifyChannel* createChannel(const int& businessId);
    void releaseChannel(CloudNotifyChannel* channel);
    /// Loads the SDK when needed, then hands the record to the manager.
    void registerAuth(const AuthInfo* info);
    /// Drops the registration and reports the manager's status that follows.
    void unregisterAuth();
    /// Gives the manager back; it is never used again.
    void releaseManager();

signals:
    void sigStatusChanged(int status);
    void sigReportDcData(const QString& name, const QMap<QString, QString>& fields);
    void sigSdkLoad();
    void sigError(ai_notify::protocol::ErrorInfo info);

public slots:
    void onCloudNotifyManagerDestroyed();

private:
    /// The plug-in as the host's loader holds it; the loader may unload it.
    QPointer<QLibrary> library;
    /// Owned by the plug-in, never deleted here.
    CloudNotifyManager* manager = nullptr;
};
