#include "zopushconnection.h"

#include "gen-cpp/pushgateway_types.h"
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
constexpr quint64 kIncomingFrameLimit = quint64 { 64 } * 1024 * 1024;

std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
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
    , network_(new QNetworkAccessManager(this))
    , pingIntervalMs_(kDefaultPingIntervalMs)
    , maxFrameBytes_(kDefaultMaxFrameBytes)
    ,
    // Children, not only members: moveToThread() takes them along when the manager is first
    // made on another thread, and a timer can only run on the thread it belongs to.
    reconnectTimer_(this)
    , handshakeTimer_(this)
    , pingTimer_(this)
    , pongTimer_(this)
{
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    reconnectTimer_.setSingleShot(true);
    handshakeTimer_.setSingleShot(true);
    pongTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, &ZoPushConnection::resolve);
    connect(&handshakeTimer_, &QTimer::timeout, this, [this] {
        fail(ZoPushErrorType::ConnectionFailed, 0, QStringLiteral("handshake timed out"), true);
    });
    connect(&pingTimer_, &QTimer::timeout, this, &ZoPushConnection::sendPing);
    connect(&pongTimer_, &QTimer::timeout, this, [this] {
        fail(ZoPushErrorType::PeerUnresponsive, 0, QStringLiteral("no pong from gateway"), true);
    });
}

ZoPushConnection::~ZoPushConnection()
{
    // Quietly: nobody listens to a connection that is going away.
    blockSignals(true);
    closeSocket(false);
    if (connectorReply_)
        connectorReply_->abort();
}

void ZoPushConnection::start(const AuthInfo& info)
{
    stop();
    auth_ = info;
    ++generation_;
    connectorUrl_ = QUrl(info.connectorUrl, QUrl::StrictMode);
    if (info.userId.isEmpty() || info.sid.isEmpty() || !connectorUrl_.isValid()
        || connectorUrl_.host().isEmpty()) {
        ZoxLogger::writeWarning(
            kCategory, QStringLiteral("ZoPushConnection::start unusable registration record"));
        giveUp(ZoPushStatus::Failed);
        emit connectionError(makeError(ZoPushErrorType::InvalidRegistration, 0,
            QStringLiteral("registration needs a connector URL, a user id and a session id")));
        return;
    }
    if (!allowedUrl(connectorUrl_, false)) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoPushConnection::start refused connector url: [")
                + connectorUrl_.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
                + QStringLiteral("]"));
        giveUp(ZoPushStatus::Failed);
        emit connectionError(makeError(ZoPushErrorType::InsecureUrl, 0,
            QStringLiteral("connector URL without TLS outside loopback")));
        return;
    }
    ZoxLogger::writeInfo(kCategory,
        QStringLiteral("ZoPushConnection::start user_id: [") + info.userId
            + QStringLiteral("] connector: [")
            + connectorUrl_.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)
            + QStringLiteral("]"));
    attempt_ = 0;
    resolve();
}

void ZoPushConnection::stop()
{
    ++generation_;
    reconnectTimer_.stop();
    handshakeTimer_.stop();
    pingTimer_.stop();
    pongTimer_.stop();
    if (connectorReply_) {
        QNetworkReply* reply = connectorReply_;
        connectorReply_ = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    const bool wasConnected = status_ == ZoPushStatus::Connected;
    closeSocket(true);
    if (status_ != ZoPushStatus::NotRegistered) {
        ZoxLogger::writeInfo(kCategory, QStringLiteral("ZoPushConnection::stop"));
        if (wasConnected) {
            report(QStringLiteral("pushsdk_disconnect"),
                { { QStringLiteral("reason"), QStringLiteral("unregister") },
                    { QStringLiteral("connected_ms"),
                        QString::number(connectedClock_.elapsed()) } });
            emit connectionLost();
        }
    }
    setStatus(ZoPushStatus::NotRegistered);
}

ZoPushConnection::SendResult ZoPushConnection::sendData(
    quint64 id, int kind, int businessId, const QByteArray& payload, int flags)
{
    if (status_ != ZoPushStatus::Connected || !socket_ || id == 0)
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
    if (bytes.isEmpty() || bytes.size() > maxFrameBytes_) {
        ZoxLogger::writeWarning(kCategory,
            QStringLiteral("ZoPushConnection::sendData frame too large size: [")
                + QString::number(bytes.size()) + QStringLiteral("] limit: [")
                + QString::number(maxFrameBytes_) + QStringLiteral("]"));
        return SendResult::TooLarge;
    }
    // Queued in the socket's buffer; written as the event loop runs, never waited for here.
    return socket_->sendBinaryMessage(bytes) == bytes.size() ? SendResult::Sent
                                                             : SendResult::NotConnected;
}

void ZoPushConnection::setStatus(int status)
{
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged(status);
}

void ZoPushConnection::resolve()
{
    const quint64 generation = ++generation_;
    closeSocket(false);
    attemptClock_.start();
    QNetworkRequest request(connectorUrl_);
    request.setTransferTimeout(kConnectorTimeoutMs);
    request.setRawHeader("Accept", "application/json");
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("zoaipushsdk/1"));
    if (connectorUrl_.scheme() == QLatin1String("https"))
        request.setSslConfiguration(tlsConfiguration());
    QNetworkReply* reply = network_->get(request);
    connectorReply_ = reply;
    connect(reply, &QNetworkReply::finished, this, &ZoPushConnection::onConnectorFinished);
    // The reply buffers its whole body: stop an endpoint that sends more than an answer can be.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kConnectorAnswerLimit)
            reply->abort();
    });
    if (generation == generation_)
        setStatus(ZoPushStatus::Resolving);
}

void ZoPushConnection::onConnectorFinished()
{
    QNetworkReply* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply != connectorReply_)
        return;
    connectorReply_ = nullptr;

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || httpStatus != 200) {
        // Qt's text names the whole URL; its user info and query may carry credentials.
        QString reason = reply->errorString();
        reason.replace(reply->url().toString(),
            reply->url().toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
        fail(ZoPushErrorType::ConnectorFailed,
            httpStatus != 0 ? httpStatus : static_cast<int>(reply->error()),
            QStringLiteral("connector request failed: ") + reason, true);
        return;
    }
    const QByteArray body = reply->read(kConnectorAnswerLimit + 1);
    if (body.size() > kConnectorAnswerLimit) {
        fail(ZoPushErrorType::ConnectorFailed, 0, QStringLiteral("connector answer too large"),
            true);
        return;
    }
    const ZoPushConnectorAnswer answer = ZoPushConnectorAnswer::parse(body, connectorUrl_);
    if (!answer.usable()) {
        fail(ZoPushErrorType::ConnectorFailed, answer.code,
            QStringLiteral("connector answer without a usable gateway"), true);
        return;
    }
    gateways_ = answer.gateways;
    openGateway();
}

void ZoPushConnection::openGateway()
{
    // Rotate through the gateways the connector named, one per attempt.
    gateway_ = gateways_.at(attempt_ % gateways_.size());
    closeSocket(false);
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    socket_->setMaxAllowedIncomingFrameSize(kIncomingFrameLimit);
    socket_->setMaxAllowedIncomingMessageSize(kIncomingFrameLimit);
    const QUrl url(gateway_);
    if (url.scheme() == QLatin1String("wss"))
        socket_->setSslConfiguration(tlsConfiguration());
    connect(socket_, &QWebSocket::connected, this, &ZoPushConnection::onSocketConnected);
    connect(socket_, &QWebSocket::disconnected, this, &ZoPushConnection::onSocketClosed);
    connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        &ZoPushConnection::onSocketError);
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &ZoPushConnection::onBinaryMessage);
    connect(socket_, &QWebSocket::textMessageReceived, this, &ZoPushConnection::onTextMessage);
    connect(socket_, &QWebSocket::pong, this,
        [this](quint64 elapsed, const QByteArray&) { onPong(elapsed); });
    handshakeTimer_.start(kHandshakeTimeoutMs);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("zoaipushsdk/1"));
    socket_->open(request);
    setStatus(ZoPushStatus::Connecting);
}

void ZoPushConnection::onSocketConnected()
{
    // Small frames that wait on each other: Nagle's algorithm would hold back the tail of a burst
    // of sends until the gateway acknowledges, which cut pipelined throughput tenfold. QWebSocket
    // has no option for it, so it is set on its transport socket (a child object) when there is
    // one.
    const auto transports = socket_->findChildren<QAbstractSocket*>();
    for (QAbstractSocket* transport : transports)
        transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    zoai::pushgw::Frame frame;
    frame.kind = zoai::pushgw::FrameKind::HELLO;
    frame.__isset.hello = true;
    auto& hello = frame.hello;
    hello.protocol_version = kProtocolVersion;
    hello.user_id = utf8(auth_.userId);
    hello.session_id = utf8(auth_.sid);
    hello.__set_user_type(utf8(auth_.userType));
    hello.__set_client_version(utf8(auth_.clientVersion));
    hello.__set_distrib_channel(utf8(auth_.distribChannel));
    hello.__set_hdid2(utf8(auth_.hdid2));
    hello.__set_device_name(utf8(auth_.deviceName));
    hello.__set_device_id(utf8(auth_.deviceId));
    hello.__set_component(utf8(auth_.component));
    hello.__set_auth_flag(auth_.authFlag);
    if (!auth_.collectDetail.isEmpty())
        hello.__set_collect_detail(utf8(auth_.collectDetail));
    socket_->sendBinaryMessage(ZoPushFrameCodec::encode(frame));
    setStatus(ZoPushStatus::Authenticating);
}

void ZoPushConnection::onSocketClosed()
{
    const int code = socket_ ? static_cast<int>(socket_->closeCode()) : 0;
    const QString reason = socket_ ? socket_->closeReason() : QString();
    fail(ZoPushErrorType::ConnectionFailed, code,
        QStringLiteral("connection closed")
            + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason),
        true);
}

void ZoPushConnection::onSocketError()
{
    if (!socket_)
        return;
    fail(ZoPushErrorType::ConnectionFailed, static_cast<int>(socket_->error()),
        QStringLiteral("connection failed: ") + socket_->errorString(), true);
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
    if (pongTimer_.isActive())
        pongTimer_.start();

    switch (frame.kind) {
    case zoai::pushgw::FrameKind::HELLO_ACK: {
        if (status_ != ZoPushStatus::Authenticating || !frame.__isset.hello_ack) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected HELLO_ACK"), true);
            return;
        }
        handshakeTimer_.stop();
        connectionId_ = text(frame.hello_ack.connection_id);
        if (frame.hello_ack.__isset.ping_interval_ms && frame.hello_ack.ping_interval_ms > 0)
            pingIntervalMs_ = std::clamp(frame.hello_ack.ping_interval_ms, 100, 300000);
        else
            pingIntervalMs_ = kDefaultPingIntervalMs;
        if (frame.hello_ack.__isset.max_frame_bytes && frame.hello_ack.max_frame_bytes > 0)
            maxFrameBytes_ = frame.hello_ack.max_frame_bytes;
        else
            maxFrameBytes_ = kDefaultMaxFrameBytes; // never the limit of an earlier gateway
        pingTimer_.start(pingIntervalMs_);
        const int attempts = attempt_;
        attempt_ = 0;
        connectedClock_.start();
        ZoxLogger::writeInfo(kCategory,
            QStringLiteral("ZoPushConnection::onBinaryMessage connected connection_id: [")
                + connectionId_ + QStringLiteral("] gateway: [") + gateway_ + QStringLiteral("]"));
        const quint64 generation = generation_;
        setStatus(ZoPushStatus::Connected);
        if (generation != generation_)
            return;
        report(QStringLiteral("pushsdk_connect"),
            { { QStringLiteral("result"), QStringLiteral("ok") },
                { QStringLiteral("attempt"), QString::number(attempts + 1) },
                { QStringLiteral("duration_ms"), QString::number(attemptClock_.elapsed()) },
                { QStringLiteral("connection_id"), connectionId_ } });
        return;
    }
    case zoai::pushgw::FrameKind::DATA_RESP:
        if (status_ != ZoPushStatus::Connected || !frame.__isset.data_resp) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected DATA_RESP"), true);
            return;
        }
        emit dataResponse(static_cast<quint64>(frame.data_resp.id),
            ZoPushFrameCodec::toMessageItem(std::move(frame.data_resp.item)),
            frame.data_resp.__isset.last && frame.data_resp.last);
        return;
    case zoai::pushgw::FrameKind::PUSH:
        if (status_ != ZoPushStatus::Connected || !frame.__isset.push) {
            fail(ZoPushErrorType::ProtocolError, 0, QStringLiteral("unexpected PUSH"), true);
            return;
        }
        emit pushMessage(
            frame.push.business_id, ZoPushFrameCodec::toMessageItem(std::move(frame.push.item)));
        return;
    case zoai::pushgw::FrameKind::ERROR:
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
        const bool wasConnected = status_ == ZoPushStatus::Connected;
        giveUp(ZoPushStatus::Failed);
        const quint64 generation = generation_;
        if (wasConnected)
            emit connectionLost();
        report(QStringLiteral("pushsdk_denied"),
            { { QStringLiteral("code"), QString::number(error.code) } });
        if (generation == generation_)
            emit connectionError(makeError(
                ZoPushErrorType::UserDenied, error.code, msg, 0, errorDetail(error.code, msg)));
        return;
    }
    const int retryAfter
        = error.__isset.retry_after_ms ? std::clamp(error.retry_after_ms, 0, 600000) : 0;
    fail(ZoPushErrorType::ProtocolError, error.code, QStringLiteral("gateway error: ") + msg, true,
        retryAfter);
}

void ZoPushConnection::sendPing()
{
    if (!socket_ || status_ != ZoPushStatus::Connected)
        return;
    socket_->ping();
    if (!pongTimer_.isActive())
        pongTimer_.start(std::clamp(pingIntervalMs_, 2000, 10000));
}

void ZoPushConnection::onPong(quint64 elapsedMs)
{
    pongTimer_.stop();
    report(QStringLiteral("pushsdk_latency"),
        { { QStringLiteral("rtt_ms"), QString::number(elapsedMs) },
            { QStringLiteral("connection_id"), connectionId_ } });
}

void ZoPushConnection::fail(
    int type, int code, const QString& message, bool retry, int retryAfterMs)
{
    const bool wasConnected = status_ == ZoPushStatus::Connected;
    ++generation_;
    handshakeTimer_.stop();
    pingTimer_.stop();
    pongTimer_.stop();
    reconnectTimer_.stop();
    closeSocket(false);
    if (!retry) {
        giveUp(ZoPushStatus::Failed);
    }
    int delay = 0;
    if (retry) {
        delay = std::max(backoff_.delayMs(attempt_, *QRandomGenerator::global()), retryAfterMs);
        ++attempt_;
        reconnectTimer_.start(delay);
    }
    ZoxLogger::writeWarning(kCategory,
        QStringLiteral("ZoPushConnection::fail type: [") + QString::number(type)
            + QStringLiteral("] code: [") + QString::number(code) + QStringLiteral("] msg: [")
            + message + QStringLiteral("] retry_ms: [") + QString::number(delay)
            + QStringLiteral("]"));
    const quint64 generation = generation_;
    if (retry)
        setStatus(ZoPushStatus::WaitingToReconnect);
    if (generation != generation_)
        return;
    if (wasConnected) {
        emit connectionLost();
        if (generation != generation_)
            return;
        report(QStringLiteral("pushsdk_disconnect"),
            { { QStringLiteral("reason"), message },
                { QStringLiteral("connected_ms"), QString::number(connectedClock_.elapsed()) } });
    } else {
        report(QStringLiteral("pushsdk_connect"),
            { { QStringLiteral("result"), QStringLiteral("failed") },
                { QStringLiteral("attempt"), QString::number(attempt_) },
                { QStringLiteral("error_type"), QString::number(type) },
                { QStringLiteral("error_code"), QString::number(code) } });
    }
    if (generation != generation_)
        return;
    emit connectionError(makeError(type, code, message, delay));
}

void ZoPushConnection::giveUp(int status)
{
    ++generation_;
    reconnectTimer_.stop();
    handshakeTimer_.stop();
    pingTimer_.stop();
    pongTimer_.stop();
    closeSocket(true);
    setStatus(status);
}

void ZoPushConnection::closeSocket(bool graceful)
{
    if (!socket_)
        return;
    QWebSocket* socket = socket_;
    socket_ = nullptr;
    disconnect(socket, nullptr, this, nullptr);
    if (graceful && socket->state() == QAbstractSocket::ConnectedState) {
        // Let the close handshake finish, but never wait on a peer that does not answer it.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(3000, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeNormal);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

void ZoPushConnection::report(const QString& name, QMap<QString, QString> fields)
{
    fields.insert(QStringLiteral("status"), QString::number(status_));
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

bool ZoPushConnection::allowedUrl(const QUrl& url, bool webSocket) const
{
    return ZoPushConnectorAnswer::allowedUrl(url, webSocket, connectorUrl_);
}
