#pragma once

#include "host/cloudnotify/authinfo.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QWeakPointer>

class ZoAiChatClientImpl;
class ZoAiPushSdkProxy;

/// The process-wide push registration object. Lives on the application thread from its first use
/// until the application object goes away. Registers the signed-in user with the push service,
/// drops the registration when the account changes or the connection has been idle too long, owns
/// the push SDK proxy and (as a QObject child) the long-connection agent. Besides that it keeps
/// the weak reference to the request engine that every client shares.
class ZoAiPushBizSdk : public QObject
{
    Q_OBJECT

public:
    /// The process-wide instance, created on the first call (application thread); null once the
    /// application object has been destroyed.
    static ZoAiPushBizSdk* instance();

    /// The engine that clients share, or null when none lives. Application thread only.
    QWeakPointer<ZoAiChatClientImpl> engine;

    explicit ZoAiPushBizSdk(QObject* parent);
    ~ZoAiPushBizSdk() override;

    virtual ZoAiPushSdkProxy* sdkProxy();

    /// Registers the signed-in user, unless registration is switched off, a registration is
    /// already up, or nobody with a session is signed in (then an account change registers).
    void registerPush();
    /// Drops the registration (idle time-out, account change, or before registering again).
    void unregisterPush();
    /// Fills the registration record from the host; unchanged when there is no push domain.
    const AuthInfo* _authInfo();
    /// (Re)starts the idle timer; called on every payload sent and every answer received.
    void restartIdleTimer();
    /// Minutes of idleness before the registration is dropped: the client cloud configuration's
    /// "close_connection_timeout", or fallback when it is missing, negative or not a number.
    int closeConnectionTimeout(int fallback);

    // Read by tests.
    int lastSdkStatus() const { return lastStatus; }
    bool isRegistered() const { return registered; }
    bool isRegisterRequested() const { return registerRequested; }
    bool isIdleTimerActive() const { return idleTimer.isActive(); }
    int idleTimerInterval() const { return idleTimer.interval(); }

signals:
    void sigStatusChanged(int status);

public slots:
    void onUserChanged();
    /// Relays a usage event of the push SDK to the data-collection service, adding the user's id
    /// and type when the SDK left them out.
    void onReportDcData(const QString& name, const QMap<QString, QString>& fields);
    void onSdkStatusChanged(int status);

private:
    void startIdleTimer();

    ZoAiPushSdkProxy* proxy = nullptr;
    int lastStatus = 0;
    bool registered = false;
    bool registerRequested = false;
    AuthInfo authInfo;
    QString lastUserId;
    QTimer idleTimer;
};
