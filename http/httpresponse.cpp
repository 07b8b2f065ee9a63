#include "http/httpresponse.h"

#include "common/headernames.h"
#include "common/zoaierrors.h"
#include "http/httpsettings.h"
#include "security/decryptresponse.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>

namespace {

// The service's answer that the RSA-protected key of a request was not accepted.
constexpr int kKeyRejected = 401426002;
const QByteArray kRequestIdHeader = QByteArrayLiteral("X-Client-Request-ID");

QString requestIdOf(const ZoAiChat::RequestInfo& request)
{
    const auto it = request.header.find(kRequestIdHeader.toStdString());
    return it != request.header.end() ? QString::fromStdString(it->second) : request.requestId;
}

QString requestIdOf(const QNetworkReply* reply)
{
    return QString::fromUtf8(reply->request().rawHeader(kRequestIdHeader));
}

QString statusText(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? QString::number(status.toInt()) : QString();
}

// Whether the request under id still waits for this reply: it has not ended, and it was not sent
// again or parked for a fresh key since.
bool waitsFor(const ZoAiHttpAnswerSink& sink, const QNetworkReply* reply, const QString& id,
    ZoAiHttpAnswerSink::Request* found = nullptr)
{
    ZoAiHttpAnswerSink::Request request;
    if (!sink.findHttpRequest(id, &request) || request.reply != reply)
        return false;
    if (found)
        *found = request;
    return true;
}

QString sequenceText(const QJsonObject& answer)
{
    const QJsonObject data = answer.value(QLatin1String("data")).toObject();
    QJsonValue seq = data.value(QLatin1String("content_seq"));
    if (seq.isUndefined())
        seq = data.value(QLatin1String("sequence_num"));
    if (!seq.isDouble())
        return QStringLiteral("1");
    return QString::number(seq.toInt(1));
}

// The key lifetime that an answer reports. Answers whose last line ends with a line end are all
// handled before the reply has finished, so the rule for final answers alone would never see
// them; the end of a reply that used the held key applies it once more.
void checkKeyLifetimeAtEnd(
    ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const ZoAiChat::RequestInfo& request)
{
    if (!reply->request().hasRawHeader(QByteArrayLiteral("X-Encryption-Algorithm"))
        || statusText(reply).isEmpty())
        return;
    // A request that was parked or sent again waits for another key and another reply.
    ZoAiHttpAnswerSink::Request waiting;
    if (sink.findHttpRequest(request.requestId, &waiting) && waiting.reply != reply)
        return;
    bool ok = false;
    const qint64 ttl = reply->rawHeader(QByteArrayLiteral("X-Encryption-TTL")).toLongLong(&ok);
    if (!ok || ttl < 1)
        sink.invalidateKey();
}

// An answer that says it is the request's last: its key lifetime is settled before it is delivered,
// so a caller that sends again from inside its final result sees the outcome, whether or not the
// reply has ended yet.
bool isFinalAnswer(const QJsonObject& answer)
{
    const QJsonObject data = answer.value(QLatin1String("data")).toObject();
    return data.value(QLatin1String("msg_finished")).toBool(false)
        || data.value(QLatin1String("stream_status"))
               .toString()
               .compare(QLatin1String("done"), Qt::CaseInsensitive)
        == 0;
}

} // namespace

bool isEventStreamType(const QByteArray& contentType)
{
    const int parameters = contentType.indexOf(';');
    const QByteArray type = (parameters < 0 ? contentType : contentType.left(parameters)).trimmed();
    return type.compare("text/event-stream", Qt::CaseInsensitive) == 0;
}

namespace {

// Hands over every unit the reader has ready. Handing a unit over may run the caller's callback,
// which may end the request or even release the engine; both the engine and the reply (a child of
// its network access manager) are deleted only from the event loop, so the loop goes on, and each
// unit looks its request up afresh. handed tells whether an answer unit was handed over.
// skipCutOff leaves out a last line that the network cut off in the middle: it is no unit, only a
// fragment of one.
void handOver(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpStreamReader& reader,
    const ZoAiChat::RequestInfo& request, bool skipCutOff, bool* handed)
{
    HttpStreamReader::Unit unit;
    while (reader.next(unit)) {
        if (skipCutOff && !unit.complete) {
            QJsonParseError parse {};
            QJsonDocument::fromJson(unit.bytes, &parse);
            if (parse.error != QJsonParseError::NoError)
                continue;
        }
        switch (unit.kind) {
        case HttpLineReader::Kind::None:
            break;
        case HttpLineReader::Kind::Heartbeat:
            sink.onHttpHeartbeatResponse(unit.bytes);
            break;
        case HttpLineReader::Kind::Answer:
            if (handed)
                *handed = true;
            onHttpResponse(sink, reply, unit.bytes, unit.finished, request);
            break;
        }
    }
}

// The reply is over while its request still waits for it: nothing more can come, so the request
// ends now rather than when its timer runs out.
void endWaitingRequest(ZoAiHttpAnswerSink& sink, QNetworkReply* reply)
{
    const QString id = requestIdOf(reply);
    if (!waitsFor(sink, reply, id))
        return;
    QString reason = QString::fromUtf8(ZoAiChat::ErrorText::ReplyEnded);
    if (reply->error() != QNetworkReply::NoError)
        reason += QStringLiteral(": ") + reply->errorString();
    const QString msg
        = QString::fromUtf8(ZoAiChat::ErrorText::HttpTransportPattern)
              .arg(statusText(reply), QString::number(int(reply->error())), reason, QString());
    sink.failHttpRequest(id, makeError(ZoAiChat::ErrorCode::HttpTransport, msg), 0);
}

} // namespace

void onHttpReadyRead(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpStreamReader& reader,
    const ZoAiChat::RequestInfo& request)
{
    reader.setSingleAnswer(!isEventStreamType(reply->rawHeader(QByteArrayLiteral("Content-Type"))));
    reader.append(reply->readAll());
    handOver(sink, reply, reader, request, false, nullptr);
}

void onHttpFinished(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpStreamReader& reader,
    const ZoAiChat::RequestInfo& request)
{
    reader.setSingleAnswer(!isEventStreamType(reply->rawHeader(QByteArrayLiteral("Content-Type"))));
    reader.append(reply->readAll());
    reader.finish();
    bool handed = false;
    const bool cutOff = reply->error() != QNetworkReply::NoError;
    handOver(sink, reply, reader, request, cutOff, &handed);
    if (!handed)
        checkKeyLifetimeAtEnd(sink, reply, request);
    endWaitingRequest(sink, reply);
    reply->deleteLater();
}

void onHttpError(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, QNetworkReply::NetworkError code)
{
    const QString status = statusText(reply);
    // With an HTTP status the body is an answer; onHttpFinished hands it over.
    if (!status.isEmpty())
        return;
    const QString id = requestIdOf(reply);
    const QByteArray data = reply->readAll().trimmed();
    const QString msg = QString::fromUtf8(ZoAiChat::ErrorText::HttpTransportPattern)
                            .arg(status, QString::number(int(code)), reply->errorString(),
                                QString::fromUtf8(data));
    if (waitsFor(sink, reply, id))
        sink.failHttpRequest(id, makeError(ZoAiChat::ErrorCode::HttpTransport, msg), 0);
    reply->deleteLater();
}

void onHttpResponse(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const QByteArray& unit,
    bool finished, const ZoAiChat::RequestInfo& request)
{
    ZoAiHttpAnswerSink::Request record;
    if (!waitsFor(sink, reply, request.requestId, &record))
        return;

    const bool decrypt = payloadEncryptionEnabled() && !record.privatization;
    QJsonObject error;
    const QJsonObject answer = decryptResponse(unit, &error, record.key, decrypt);
    const int code = answer.value(QLatin1String("code")).toInt(0);

    if (code == kKeyRejected) {
        // Whatever else this reply brings belongs to the refused attempt.
        if (sink.parkForFreshKey(request))
            return;
    } else if (record.enableV5 && (finished || isFinalAnswer(answer))) {
        bool ok = false;
        const qint64 ttl = reply->rawHeader(QByteArrayLiteral("X-Encryption-TTL")).toLongLong(&ok);
        if (!ok || ttl < 1)
            sink.invalidateKey();
    }

    ai_notify::protocol::MessageItem message = buildHttpMessage(reply, answer);
    message.header["response_finished"] = finished ? "true" : "false";

    if (error.isEmpty()) {
        sink.deliverHttpAnswer(message);
        return;
    }
    const QString previous = error.value(QLatin1String("msg")).toString();
    error.insert(QStringLiteral("msg"),
        QString::fromUtf8(ZoAiChat::ErrorText::InvalidJsonPattern)
            .arg(previous, QString::fromStdString(message.header["status"]),
                QString::fromUtf8(unit)));
    sink.failHttpRequest(requestIdOf(request), error, unit.size());
}

ZoAiChat::HeaderSet httpMessageHeader(const QList<QNetworkReply::RawHeaderPair>& replyHeaders,
    const QString& status, const QByteArray& requestId, const QJsonObject& answer)
{
    ZoAiChat::HeaderSet received;
    for (const QNetworkReply::RawHeaderPair& pair : replyHeaders)
        received[pair.first.toStdString()] = pair.second.toStdString();
    ZoAiChat::HeaderSet header
        = ZoAiChat::convertHeaderNames(received, ZoAiChat::HeaderNameDirection::HttpToEnvelope);
    header["status"] = status.toStdString();
    header["request_id"] = requestId.toStdString();
    header["response_order_seq"] = sequenceText(answer).toStdString();
    return header;
}

ai_notify::protocol::MessageItem buildHttpMessage(QNetworkReply* reply, const QJsonObject& answer)
{
    ai_notify::protocol::MessageItem message;
    message.body = QJsonDocument(answer).toJson(QJsonDocument::Compact);
    message.header = httpMessageHeader(reply->rawHeaderPairs(), statusText(reply),
        reply->request().rawHeader(kRequestIdHeader), answer);
    return message;
}
