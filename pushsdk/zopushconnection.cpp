#include "zopushconnection.h"

#include "gen-cpp/pushgateway_types.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "host/zoxlogger.h"
#include "zopushconnectoranswer.h"
#include "zopushframecodec.h"
#include "zopushstatus.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtWebSockets/QWebSocket>
#include <algorithm>

namespace {

const QString kCategory = QStringLiteral("ZoAiPushSdk");
constexpr int kProtocolVersion = 1;
constexpr int kConnectorTimeoutMs = 10000;
constexpr int kHandshakeTimeoutMs = 15000;
constexpr int kDefaultPingIntervalMs = 15000;
constexpr qint64 kConnectorAnswerLimit = ZoPushConnectorAnswer::kSizeLimit;
constexpr qint64 kDefaultMaxFrameBytes = qint64 { 32 } * 1024 * 1024;
// Bounds what QWebSocket accepts in one incoming frame or message; kDefaultMaxFrameBytes limits
// outgoing frames instead.
constexpr quint64 kIncomingFrameLimit = quint64 { 64 } * 1024 * 1024;

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // The size is passed explicitly, so a zero byte inside the text does not cut it short.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

ai_notify::protocol::ErrorInfo makeError(int type, int code, const QString& message,
    int retryAfterMs = 0, const QString& detail = QString())
{
    ai_notify::protocol::ErrorInfo error;
    error.type = type;
    error.code = code;
    error.message = message;
    error.retryAfterMs = retryAfterMs;
    error.detail = detail;
    return error;
}

// Gives compact JSON, for example {"code":403,"msg":"no"}, for the detail field of refused
// requests and denied users.
QString errorDetail(int code, const QString& msg)
{
    QJsonObject object;
    object.insert(QStringLiteral("code"), code);
    object.insert(QStringLiteral("msg"), msg);
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

ZoPushConnection::ZoPushConnection(QObject* parent)
    : QObject(parent)
    , network(new QNetworkAccessManager(this))
    , pingIntervalMs(kDefaultPingIntervalMs)
    , maxFrameBytesValue(kDefaultMaxFrameBytes)
    ,
    // Children, not only members: moveToThread() takes them along when the manager is first
    // made on another thread, and a timer can only run on the thread it belongs to.
    reconnectTimer(this)
    , handshakeTimer(this)
    , pingTimer(this)
    , pongTimer(this)
{
    // The connector's URL was checked by allowedUrl() in start(); following a redirect would send
    // the request to one that was not.
    network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // pingTimer is left repeating: one start after HELLO_ACK keeps the pings coming until it is
    // stopped.
    reconnectTimer.setSingleShot(true);
    handshakeTimer.setSingleShot(true);
    pongTimer.setSingleShot(true);
    connect(&reconnectTimer, &QTimer::timeout, this, &ZoPushConnection::resolve);
    // Covers the time from openGateway() to HELLO_ACK. The connector request before it has a
    // transfer timeout of its own.
    connect(&handshakeTimer, &QTimer::timeout, this, [this] {
        fail(ZoPushErrorType::ConnectionFailed, 0, QStringLiteral("handshake timed out"), true);
    });
    connect(&pingTimer, &QTimer::timeout, this, &ZoPushConnection::sendPing);
    connect(&pongTimer, &QTimer::timeout, this, [this] {
        fail(ZoPushErrorType::PeerUnresponsive, 0, QStringLiteral("no pong from gateway"), true);
    });
}

ZoPushConnection::~ZoPushConnection()
{
    // Quietly: nobody listens to a connection that is going away.
    blockSignals(true);
    closeSocket(false);
    if (connectorReply)
        connectorReply->abort();
}

void ZoPushConnection::start(const AuthInfo& info)
{
    // Ends any earlier session first, so its connectionLost() goes out before the new registration
    // replaces auth and connectorUrl.
    stop();
    auth = info;
    ++connectGeneration;
    connectorUrl = QUrl(info.connectorUrl, QUrl::StrictMode);
    if (info.userId.isEmpty() || info.sid.isEmpty() || !connectorUrl.isValid()
        || connectorUrl.host().isEmpty()) {
        ZoxLogger::writeWarning(
            kCategory, QStringLiteral("ZoPushConnection::start unusable registration record"));
        // The connection is shut down before the error goes out, so a start() made by a receiver
        // of connectionError() is not undone by a later giveUp().
        giveUp(ZoPushStatus::Failed);
        emit connectionError(makeError(ZoPushErrorType::InvalidRegistration, 0,
            QStringLiteral("registration needs a connector URL, a user id and a session id")));
        return;
    }
    if (!allowedUrl(connectorUrl, false)) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoPushConnection::start refused connector url: [")
                + connectorUrl.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                + QStringLiteral("]"));
        giveUp(ZoPushStatus::Failed);
        emit connectionError(makeError(ZoPushErrorType::InsecureUrl, 0,
            QStringLiteral("connector URL without TLS outside loopback")));
        return;
    }
    ZoxLogger::writeInfo(kCategory,
        QStringLiteral("ZoPushConnection::start user_id: [") + info.userId
            + QStringLiteral("] connector: [")
            + connectorUrl.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
            + QStringLiteral("]"));
    // A new registration begins with the shortest delay and the first gateway, whatever the
    // previous one had run up.
    attempt = 0;
    resolve();
}

void ZoPushConnection::stop()
{
    ++connectGeneration;
    reconnectTimer.stop();
    handshakeTimer.stop();
    pingTimer.stop();
    pongTimer.stop();
    if (connectorReply) {
        QNetworkReply* reply = connectorReply;
        // Cleared and disconnected before abort(), because abort() emits finished(), and
        // onConnectorFinished() would turn a deliberate stop into a failure with a retry.
        connectorReply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    const bool wasConnected = statusValue == ZoPushStatus::Connected;
    closeSocket(true);
    if (statusValue != ZoPushStatus::NotRegistered) {
        ZoxLogger::writeInfo(kCategory, QStringLiteral("ZoPushConnection::stop"));
        if (wasConnected) {
            report(QStringLiteral("pushsdk_disconnect"),
                { { QStringLiteral("reason"), QStringLiteral("unregister") },
                    { QStringLiteral("connected_ms"),
                        QString::number(connectedClock.elapsed()) } });
            // status() still reads Connected while this signal runs, as setStatus() comes after
            // it; sendData() refuses all the same because closeSocket() has cleared gatewaySocket.
            emit connectionLost();
        }
    }
    setStatus(ZoPushStatus::NotRegistered);
}

ZoPushConnection::SendResult ZoPushConnection::sendData(
    quint64 id, int kind, int businessId, const QByteArray& payload, int flags)
{
    // Id 0 is refused because handleError() reads a zero id as an error that belongs to no single
    // request.
    if (statusValue != ZoPushStatus::Connected || !gatewaySocket || id == 0)
        return SendResult::NotConnected;
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::DATA;
    frame.__isset.data = true;
    frame.data.id = static_cast<int64_t>(id);
    frame.data.kind = kind;
    frame.data.business_id = businessId;
    frame.data.payload.assign(payload.constData(), static_cast<std::size_t>(payload.size()));
    frame.data.__set_flags(flags);
    const QByteArray bytes = ZoPushFrameCodec::encode(frame);
    // The limit applies to the encoded frame, not the bare payload. It comes from HELLO_ACK, or is
    // 32 MiB when the gateway names none. An empty encoding is reported as TooLarge too.
    if (bytes.isEmpty() || bytes.size() > maxFrameBytesValue) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoPushConnection::sendData frame too large size: [")
                + QString::number(bytes.size()) + QStringLiteral("] limit: [")
                + QString::number(maxFrameBytesValue) + QStringLiteral("]"));
        return SendResult::TooLarge;
    }
    // Queued in the socket's buffer; written as the event loop runs, never waited for here.
    return gatewaySocket->sendBinaryMessage(bytes) == bytes.size() ? SendResult::Sent
                                                                   : SendResult::NotConnected;
}

// Stores the value before emitting, so a receiver that reads status() sees the new one; setting
// the same status again emits nothing. A receiver may start or stop the connection from here, so
// callers with work left must check connectGeneration afterwards.
void ZoPushConnection::setStatus(int status)
{
    if (statusValue == status)
        return;
    statusValue = status;
    emit statusChanged(status);
}

// Begins one attempt, both for start() and for reconnectTimer. Each retry asks the connector
// again, so the gateway list is as fresh as the attempt.
void ZoPushConnection::resolve()
{
    const quint64 generation = ++connectGeneration;
    closeSocket(false);
    attemptClock.start();
    QNetworkRequest request(connectorUrl);
    // Qt aborts a transfer that makes no progress for this long; the reply then finishes with an
    // error and takes the usual retry path.
    request.setTransferTimeout(kConnectorTimeoutMs);
    request.setRawHeader("Accept", "application/json");
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("zoaipushsdk/1"));
    if (connectorUrl.scheme() == QLatin1String("https"))
        request.setSslConfiguration(tlsConfiguration());
    QNetworkReply* reply = network->get(request);
    connectorReply = reply;
    connect(reply, &QNetworkReply::finished, this, &ZoPushConnection::onConnectorFinished);
    // The reply buffers its whole body: stop an endpoint that sends more than an answer can be.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        // The abort finishes the reply with an error, so an oversized answer ends in the failure
        // branch of onConnectorFinished().
        if (received > kConnectorAnswerLimit)
            reply->abort();
    });
    // If the attempt was overtaken in the meantime, a late Resolving must not replace the newer
    // status.
    if (generation == connectGeneration)
        setStatus(ZoPushStatus::Resolving);
}

void ZoPushConnection::onConnectorFinished()
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    // Scheduled before the checks, so the reply is freed on every path below, including the one
    // for a reply that is no longer current.
    reply->deleteLater();
    if (reply != connectorReply)
        return;
    connectorReply = nullptr;

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The status is tested as well as the error, because under the manual policy a redirect
    // finishes without an error but with a 3xx status.
    if (reply->error() != QNetworkReply::NoError || httpStatus != 200) {
        // Qt's text names the whole URL; its user info and query may carry credentials.
        QString reason = reply->errorString();
        reason.replace(reply->url().toString(),
            reply->url().toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
        // The code is the HTTP status when there was one, such as 503, and otherwise Qt's network
        // error number.
        fail(ZoPushErrorType::ConnectorFailed,
            httpStatus != 0 ? httpStatus : static_cast<int>(reply->error()),
            QStringLiteral("connector request failed: ") + reason, true);
        return;
    }
    // Reading one byte past the limit tells a body of exactly the limit, which is accepted, from a
    // longer one, which would otherwise be cut and parsed as if complete.
    const QByteArray body = reply->read(kConnectorAnswerLimit + 1);
    if (body.size() > kConnectorAnswerLimit) {
        fail(ZoPushErrorType::ConnectorFailed, 0, QStringLiteral("connector answer too large"),
            true);
        return;
    }
    const ZoPushConnectorAnswer answer = ZoPushConnectorAnswer::parse(body, connectorUrl);
    if (!answer.usable()) {
        fail(ZoPushErrorType::ConnectorFailed, answer.code,
            QStringLiteral("connector answer without a usable gateway"), true);
        return;
    }
    gateways = answer.gateways;
    openGateway();
}

// Opens the socket for the current attempt. With three gateways, attempts 0, 1, 2 and 3 take
// indexes 0, 1, 2 and 0; the list must not be empty, since its size is the divisor.
void ZoPushConnection::openGateway()
{
    // Rotate through the gateways the connector named, one per attempt.
    gateway = gateways.at(attempt % gateways.size());
    closeSocket(false);
    gatewaySocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    gatewaySocket->setMaxAllowedIncomingFrameSize(kIncomingFrameLimit);
    gatewaySocket->setMaxAllowedIncomingMessageSize(kIncomingFrameLimit);
    const QUrl url(gateway);
    if (url.scheme() == QLatin1String("wss"))
        gatewaySocket->setSslConfiguration(tlsConfiguration());
    connect(gatewaySocket, &QWebSocket::connected, this, &ZoPushConnection::onSocketConnected);
    connect(gatewaySocket, &QWebSocket::disconnected, this, &ZoPushConnection::onSocketClosed);
    // QWebSocket::error is both a getter and a signal, so the overload has to be picked by its
    // argument type.
    connect(gatewaySocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &ZoPushConnection::onSocketError);
    connect(gatewaySocket, &QWebSocket::binaryMessageReceived, this,
        &ZoPushConnection::onBinaryMessage);
    connect(
        gatewaySocket, &QWebSocket::textMessageReceived, this, &ZoPushConnection::onTextMessage);
    connect(gatewaySocket, &QWebSocket::pong, this,
        [this](quint64 elapsed, const QByteArray&) { onPong(elapsed); });
    // Keeps running after the socket connects, so a gateway that accepts the connection but never
    // answers HELLO is caught as well.
    handshakeTimer.start(kHandshakeTimeoutMs);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("zoaipushsdk/1"));
    gatewaySocket->open(request);
    setStatus(ZoPushStatus::Connecting);
}

void ZoPushConnection::onSocketConnected()
{
    // Small frames that wait on each other: Nagle's algorithm would hold back the tail of a burst
    // of sends until the gateway acknowledges, which cut pipelined throughput tenfold. QWebSocket
    // has no option for it, so it is set on its transport socket (a child object) when there is
    // one.
    const auto transports = gatewaySocket->findChildren<QAbstractSocket*>();
    for (QAbstractSocket* transport : transports)
        transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // HELLO is the first data frame on the socket, because sendData() refuses until the status is
    // Connected.
    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::HELLO;
    frame.__isset.hello = true;
    auto& hello = frame.hello;
    hello.protocol_version = kProtocolVersion;
    hello.user_id = utf8(auth.userId);
    hello.session_id = utf8(auth.sid);
    hello.__set_user_type(utf8(auth.userType));
    hello.__set_client_version(utf8(auth.clientVersion));
    hello.__set_distrib_channel(utf8(auth.distribChannel));
    hello.__set_hdid2(utf8(auth.hdid2));
    hello.__set_device_name(utf8(auth.deviceName));
    hello.__set_device_id(utf8(auth.deviceId));
    hello.__set_component(utf8(auth.component));
    hello.__set_auth_flag(auth.authFlag);
    // Left unset when empty, unlike the string fields above, which are sent even when they are
    // empty.
    if (!auth.collectDetail.isEmpty())
        hello.__set_collect_detail(utf8(auth.collectDetail));
    // Should this frame not get through, handshakeTimer is still running and ends the attempt.
    gatewaySocket->sendBinaryMessage(ZoPushFrameCodec::encode(frame));
    setStatus(ZoPushStatus::Authenticating);
}

void ZoPushConnection::onSocketClosed()
{
    // Code and reason are read first, because fail() closes the socket and clears gatewaySocket.
    const int code = gatewaySocket ? static_cast<int>(gatewaySocket->closeCode()) : 0;
    const QString reason = gatewaySocket ? gatewaySocket->closeReason() : QString();
    // Even a normal close by the gateway leads to a retry. Closes made on this side do not arrive
    // here, since closeSocket() disconnects the handlers first.
    fail(ZoPushErrorType::ConnectionFailed, code,
        QStringLiteral("connection closed")
            + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason),
        true);
}

void ZoPushConnection::onSocketError()
{
    if (!gatewaySocket)
        return;
    // A broken connection can raise both error and disconnected. fail() detaches the socket, so
    // the first of them counts and the attempt is not failed twice.
    fail(ZoPushErrorType::ConnectionFailed, static_cast<int>(gatewaySocket->error()),
        QStringLiteral("connection failed: ") + gatewaySocket->errorString(), true);
}

void ZoPushConnection::onTextMessage(const QString&)
{
    fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("text frame from gateway"), true);
}

void ZoPushConnection::onBinaryMessage(const QByteArray& bytes)
{
    zoai::pushgw::Frame frame;
    if (!ZoPushFrameCodec::decode(bytes, frame)) {
        fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("malformed frame from gateway"),
            true);
        return;
    }
    // Anything from the peer shows it is alive, even when a large frame held up its pong.
    if (pongTimer.isActive())
        pongTimer.start();

    switch (frame.kind) {
    case zoai::pushgw::FrameKind::HELLO_ACK: {
        // Accepted once per connection: after the first HELLO_ACK the status is no longer
        // Authenticating, so a second one is a protocol error.
        if (statusValue != ZoPushStatus::Authenticating || !frame.__isset.hello_ack) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected HELLO_ACK"), true);
            return;
        }
        handshakeTimer.stop();
        connectionId = text(frame.hello_ack.connection_id);
        // The gateway's wish is kept within 100 to 300000 ms: 50 becomes 100 and 600000 becomes
        // 300000, while zero, a negative value or no value gives the default of 15000.
        if (frame.hello_ack.__isset.ping_interval_ms && frame.hello_ack.ping_interval_ms > 0)
            pingIntervalMs = std::clamp(frame.hello_ack.ping_interval_ms, 100, 300000);
        else
            pingIntervalMs = kDefaultPingIntervalMs;
        if (frame.hello_ack.__isset.max_frame_bytes && frame.hello_ack.max_frame_bytes > 0)
            maxFrameBytesValue = frame.hello_ack.max_frame_bytes;
        else
            maxFrameBytesValue = kDefaultMaxFrameBytes; // never the limit of an earlier gateway
        pingTimer.start(pingIntervalMs);
        // Saved before the reset for the report below: after two failed attempts this is 2, and
        // the report names attempt 3.
        const int attempts = attempt;
        attempt = 0;
        connectedClock.start();
        ZoxLogger::writeInfo(kCategory,
            QStringLiteral("ZoPushConnection::onBinaryMessage connected connection_id: [")
                + connectionId + QStringLiteral("] gateway: [") + gateway + QStringLiteral("]"));
        // A receiver of statusChanged() may stop or restart the connection at once; the success
        // report would then describe a session that is already gone.
        const quint64 generation = connectGeneration;
        setStatus(ZoPushStatus::Connected);
        if (generation != connectGeneration)
            return;
        // duration_ms counts from resolve(), so it includes this attempt's connector look-up but
        // neither earlier attempts nor the waits between them.
        report(QStringLiteral("pushsdk_connect"),
            { { QStringLiteral("result"), QStringLiteral("ok") },
                { QStringLiteral("attempt"), QString::number(attempts + 1) },
                { QStringLiteral("duration_ms"), QString::number(attemptClock.elapsed()) },
                { QStringLiteral("connection_id"), connectionId } });
        return;
    }
    case zoai::pushgw::FrameKind::DATA_RESP:
        if (statusValue != ZoPushStatus::Connected || !frame.__isset.data_resp) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected DATA_RESP"), true);
            return;
        }
        // Without the optional last field the response counts as not final. Only item is moved
        // from, so id and last can be read in whatever order the arguments are evaluated.
        emit dataResponse(static_cast<quint64>(frame.data_resp.id),
            ZoPushFrameCodec::toMessageItem(std::move(frame.data_resp.item)),
            frame.data_resp.__isset.last && frame.data_resp.last);
        return;
    case zoai::pushgw::FrameKind::PUSH:
        if (statusValue != ZoPushStatus::Connected || !frame.__isset.push) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected PUSH"), true);
            return;
        }
        emit pushMessage(
            frame.push.business_id, ZoPushFrameCodec::toMessageItem(std::move(frame.push.item)));
        return;
    case zoai::pushgw::FrameKind::ERROR:
        // There is no status check as for the other kinds, because an ERROR can also answer the
        // HELLO, before the status is Connected.
        if (!frame.__isset.error) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("empty ERROR frame"), true);
            return;
        }
        handleError(frame);
        return;
    default:
        fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected frame kind"), true);
        return;
    }
}

// Sorts a gateway error into three outcomes. One with a request id and neither flag refuses that
// request and leaves the connection up; denied ends the connection without a retry, even if fatal
// is set too; anything else drops the connection and retries.
void ZoPushConnection::handleError(const zoai::pushgw::Frame& frame)
{
    const auto& error = frame.error;
    const QString msg = text(error.msg);
    const quint64 id = error.__isset.id ? static_cast<quint64>(error.id) : 0;
    const bool denied = error.__isset.denied && error.denied;
    const bool fatal = error.__isset.fatal && error.fatal;
    if (id != 0 && !denied && !fatal) {
        emit requestRefused(id,
            makeError(
                ZoPushErrorType::RequestRefused, error.code, msg, 0, errorDetail(error.code, msg)));
        return;
    }
    if (denied) {
        // The gateway will not admit this user: stop here instead of retrying into the same
        // answer; the caller registers again when it has reason to.
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoPushConnection::handleError user denied code: [")
                + QString::number(error.code) + QStringLiteral("] msg: [") + msg
                + QStringLiteral("]"));
        // Read before giveUp() changes the status, since only a session that was up can be lost.
        const bool wasConnected = statusValue == ZoPushStatus::Connected;
        giveUp(ZoPushStatus::Failed);
        // Taken after giveUp(), which raises connectGeneration itself; a value from before it
        // would not match below, and the error would not be emitted.
        const quint64 generation = connectGeneration;
        if (wasConnected)
            emit connectionLost();
        report(QStringLiteral("pushsdk_denied"),
            { { QStringLiteral("code"), QString::number(error.code) } });
        if (generation == connectGeneration)
            emit connectionError(makeError(
                ZoPushErrorType::UserDenied, error.code, msg, 0, errorDetail(error.code, msg)));
        return;
    }
    // Held to at most ten minutes: 900000 becomes 600000, and a negative value becomes 0. fail()
    // uses it as a lower bound for its own delay.
    const int retryAfter
        = error.__isset.retry_after_ms ? std::clamp(error.retry_after_ms, 0, 600000) : 0;
    fail(ZoPushErrorType::ProtocolError, error.code, QStringLiteral("gateway error: ") + msg, true,
        retryAfter);
}

void ZoPushConnection::sendPing()
{
    if (!gatewaySocket || statusValue != ZoPushStatus::Connected)
        return;
    gatewaySocket->ping();
    if (!pongTimer.isActive())
        pongTimer.start(pongWaitMs());
}

int ZoPushConnection::pongWaitMs() const
{
    // Read at every ping, so that a test may set it for a while and the next ping follows.
    const int configured
        = ZoHostProfile::instance().integer(QStringLiteral("pushsdk/pong_wait_ms"), 0);
    if (configured > 0)
        return std::clamp(configured, 100, 10000);
    // Never below 2 s: a pong that is merely slow on a busy machine is no dead peer.
    return std::clamp(pingIntervalMs, 2000, 10000);
}

void ZoPushConnection::onPong(quint64 elapsedMs)
{
    // The next ping arms the timer again, so it runs only while an answer is due.
    pongTimer.stop();
    report(QStringLiteral("pushsdk_latency"),
        { { QStringLiteral("rtt_ms"), QString::number(elapsedMs) },
            { QStringLiteral("connection_id"), connectionId } });
}

void ZoPushConnection::fail(
    int type, int code, const QString& message, bool retry, int retryAfterMs)
{
    // Decides further down between reporting a lost session and a failed attempt, so it must be
    // read before the status changes.
    const bool wasConnected = statusValue == ZoPushStatus::Connected;
    ++connectGeneration;
    handshakeTimer.stop();
    pingTimer.stop();
    pongTimer.stop();
    reconnectTimer.stop();
    closeSocket(false);
    if (!retry) {
        giveUp(ZoPushStatus::Failed);
    }
    int delay = 0;
    if (retry) {
        // With the default limits, attempt 3 draws from 2000 to 4000 ms; a retryAfterMs of 5000
        // would win over that.
        delay = std::max(backoff.delayMs(attempt, *QRandomGenerator::global()), retryAfterMs);
        // Raised after the delay is drawn, so the first retry uses attempt 0, and the report below
        // counts the first failure as 1.
        ++attempt;
        // Armed before any signal goes out, so a receiver that calls stop() cancels this retry
        // instead of having it armed afterwards.
        reconnectTimer.start(delay);
    }
    ZoxLogger::writeWarning(kCategory,
        QStringLiteral("ZoPushConnection::fail type: [") + QString::number(type)
            + QStringLiteral("] code: [") + QString::number(code) + QStringLiteral("] msg: [")
            + message + QStringLiteral("] retry_ms: [") + QString::number(delay)
            + QStringLiteral("]"));
    // Compared after each signal below: once a receiver has started or stopped the connection, the
    // remaining signals would describe an outdated state.
    const quint64 generation = connectGeneration;
    if (retry)
        setStatus(ZoPushStatus::WaitingToReconnect);
    if (generation != connectGeneration)
        return;
    if (wasConnected) {
        emit connectionLost();
        if (generation != connectGeneration)
            return;
        report(QStringLiteral("pushsdk_disconnect"),
            { { QStringLiteral("reason"), message },
                { QStringLiteral("connected_ms"), QString::number(connectedClock.elapsed()) } });
    } else {
        report(QStringLiteral("pushsdk_connect"),
            { { QStringLiteral("result"), QStringLiteral("failed") },
                { QStringLiteral("attempt"), QString::number(attempt) },
                { QStringLiteral("error_type"), QString::number(type) },
                { QStringLiteral("error_code"), QString::number(code) } });
    }
    if (generation != connectGeneration)
        return;
    // The error carries the delay actually chosen, not the raw value from the gateway.
    emit connectionError(makeError(type, code, message, delay));
}

// Leaves no timer armed, so only a new start() connects again. The raised connectGeneration tells
// handlers still on the call stack that they were overtaken.
void ZoPushConnection::giveUp(int status)
{
    ++connectGeneration;
    reconnectTimer.stop();
    handshakeTimer.stop();
    pingTimer.stop();
    pongTimer.stop();
    closeSocket(true);
    setStatus(status);
}

void ZoPushConnection::closeSocket(bool graceful)
{
    if (!gatewaySocket)
        return;
    QWebSocket* socket = gatewaySocket;
    // Cleared and disconnected before closing, because abort() and close() can emit disconnected,
    // which would run onSocketClosed() and so fail() a second time.
    gatewaySocket = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
        // Let the close handshake finish, but never wait on a peer that does not answer it.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // The socket is the timer's context object, so the call lapses if the socket is deleted
        // sooner.
        QTimer::singleShot(3000, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeNormal);
    } else {
        socket->abort();
        // Deferred, because this often runs inside a signal handler of the same socket, which must
        // outlive the handler.
        socket->deleteLater();
    }
}

void ZoPushConnection::report(const QString& name, QMap<QString, QString> fields)
{
    // Records the status at the moment of the report: a disconnect from stop() still carries
    // Connected, while one from fail() carries WaitingToReconnect.
    fields.insert(QStringLiteral("status"), QString::number(statusValue));
    emit usageEvent(name, fields);
}

QSslConfiguration ZoPushConnection::tlsConfiguration() const
{
    // The usual verification: peer certificate and host name against the default CA set, plus
    // the host's trusted CA file when the host names one.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::SecureProtocols);
    const QString caFile = ZoHostTls::trustedCaFile();
    if (!caFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        if (!extra.isEmpty()) {
            // setCaCertificates() replaces the whole list, so the defaults are copied and
            // extended. A file that yields no certificates leaves them as they are.
            QList<QSslCertificate> all = config.caCertificates();
            for (const QSslCertificate& cert : extra) {
                if (!all.contains(cert))
                    all.append(cert);
            }
            config.setCaCertificates(all);
        }
    }
    return config;
}

// Judges against the stored connectorUrl, so start() has to set that before it calls this.
bool ZoPushConnection::allowedUrl(const QUrl& url, bool webSocket) const
{
    return ZoPushConnectorAnswer::allowedUrl(url, webSocket, connectorUrl);
}
