#pragma once

#include "host/cloudnotify/authinfo.h"
#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"
#include "zopushbackoff.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QSslConfiguration>

class QNetworkAccessManager;
class QNetworkReply;
class QWebSocket;

namespace zoai::pushgw {
class Frame;
}

/// The push connection of one registration: connector look-up, TLS WebSocket to a gateway,
/// HELLO authentication, keep-alive pings with dead-peer detection and reconnection with capped
/// exponential back-off. Lives on the application thread; every network call is asynchronous.
/// Owned by ZoPushManager.
class ZoPushConnection : public QObject
{
    Q_OBJECT

public:
    explicit ZoPushConnection(QObject* parent);
    ~ZoPushConnection() override;

    /// Drops any current connection and connects for info's user.
    void start(const AuthInfo& info);
    /// Closes the connection cleanly and stops reconnecting; status 0.
    void stop();
    int status() const { return statusValue; }
    enum class SendResult {
        Sent, ///< queued on the connection
        NotConnected, ///< no connection that could take it
        TooLarge, ///< the frame is larger than the gateway accepts
    };
    /// Queues one DATA frame; nothing is sent unless the result is Sent.
    SendResult sendData(quint64 id, int kind, int businessId, const QByteArray& payload, int flags);
    /// The largest frame the current gateway accepts.
    qint64 maxFrameBytes() const { return maxFrameBytesValue; }

signals:
    void statusChanged(int status);
    void dataResponse(quint64 id, const ai_notify::protocol::MessageItem& item, bool last);
    void pushMessage(int businessId, const ai_notify::protocol::MessageItem& item);
    void requestRefused(quint64 id, const ai_notify::protocol::ErrorInfo& error);
    void connectionError(const ai_notify::protocol::ErrorInfo& error);
    void usageEvent(const QString& name, const QMap<QString, QString>& fields);
    /// The connection that carried the DATA frames sent so far is gone; no answer to them follows.
    void connectionLost();

private:
    void setStatus(int status);
    void resolve();
    void onConnectorFinished();
    void openGateway();
    void onSocketConnected();
    void onSocketClosed();
    void onSocketError();
    void onBinaryMessage(const QByteArray& bytes);
    void onTextMessage(const QString& text);
    void onPong(quint64 elapsedMs);
    void sendPing();
    /// How long a ping may go unanswered before the gateway is taken for dead: the ping interval
    /// within 2 s … 10 s, or the host profile's "pushsdk/pong_wait_ms" (100 ms … 10 s) when set.
    /// Only tests set it, to find a gateway they froze within a fraction of a second.
    int pongWaitMs() const;
    void handleError(const zoai::pushgw::Frame& frame);
    /// Ends the current attempt or connection; retry: schedule the next attempt, else status 1.
    void fail(int type, int code, const QString& message, bool retry, int retryAfterMs = 0);
    void giveUp(int status);
    void closeSocket(bool graceful);
    void report(const QString& name, QMap<QString, QString> fields);
    QSslConfiguration tlsConfiguration() const;
    bool allowedUrl(const QUrl& url, bool webSocket) const;

    AuthInfo auth;
    QUrl connectorUrl;
    QNetworkAccessManager* network;
    QPointer<QNetworkReply> connectorReply;
    QWebSocket* gatewaySocket = nullptr; // the current attempt's socket, a child of this object
    QStringList gateways;
    QString gateway;
    QString connectionId;
    int statusValue = 0;
    int attempt = 0; // failed attempts since the last connection that reached status 5
    quint64 connectGeneration
        = 0; // bumped by start/stop/fail, so a handler sees when it was overtaken
    int pingIntervalMs;
    qint64 maxFrameBytesValue;
    ZoPushBackoff backoff;
    QTimer reconnectTimer; // the timers are children too, so they follow this object's thread
    QTimer handshakeTimer;
    QTimer pingTimer;
    QTimer pongTimer;
    QElapsedTimer attemptClock;
    QElapsedTimer connectedClock;
};
