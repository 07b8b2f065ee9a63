#include "http/httpresponse.h"

#include "common/headernames.h"
#include "common/quoteddata.h"
#include "common/zoaierrors.h"
#include "common/zoaijsontext.h"
#include "http/httpsettings.h"
#include "security/decryptresponse.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QPointer>

namespace {

// The service's answer that the RSA-protected key of a request was not accepted.
constexpr int kKeyRejected = 401426002;

QString statusText(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? QString::number(status.toInt()) : QString();
}

// Whether the request that sent is a copy of still waits for this reply: it has not ended, and it
// was not sent again or parked for a fresh key since.
bool waitsFor(const ZoAiHttpAnswerSink& sink, const QNetworkReply* reply,
    const ZoAiChat::RequestInfo& sent, ZoAiHttpAnswerSink::Request* found = nullptr)
{
    ZoAiHttpAnswerSink::Request request;
    if (!sink.findHttpRequest(sent, &request) || request.reply != reply)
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
    if (sink.findHttpRequest(request, &waiting) && waiting.reply != reply)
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

bool isCutByNetwork(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply;
    switch (error) {
    case E::NoError:
    // What both transports report for an HTTP error status: the body came whole.
    case E::ContentAccessDenied:
    case E::ContentOperationNotPermittedError:
    case E::ContentNotFoundError:
    case E::AuthenticationRequiredError:
    case E::ContentReSendError:
    case E::ContentConflictError:
    case E::ContentGoneError:
    case E::UnknownContentError:
    case E::ProtocolInvalidOperationError:
    case E::ProxyAuthenticationRequiredError:
    case E::InternalServerError:
    case E::OperationNotImplementedError:
    case E::ServiceUnavailableError:
    case E::UnknownServerError:
        return false;
    default:
        return true;
    }
}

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
void handOver(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state,
    bool skipCutOff, bool* handed)
{
    HttpStreamReader::Unit unit;
    while (state.reader.next(unit)) {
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
            sink.onHttpHeartbeatResponse(state.request, reply, unit.bytes);
            break;
        case HttpLineReader::Kind::Answer:
            if (handed)
                *handed = true;
            onHttpResponse(sink, reply, unit.bytes, unit.finished, state);
            break;
        }
    }
}

// The reply is over while its request still waits for it: nothing more can come, so the request
// ends now rather than when its timer runs out.
void endWaitingRequest(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const HttpReplyState& state)
{
    if (!waitsFor(sink, reply, state.request))
        return;
    QString reason = QString::fromUtf8(ZoAiChat::ErrorText::ReplyEnded);
    if (reply->error() != QNetworkReply::NoError)
        reason += QStringLiteral(": ") + reply->errorString();
    const QString msg
        = QString::fromUtf8(ZoAiChat::ErrorText::HttpTransportPattern)
              .arg(statusText(reply), QString::number(int(reply->error())), reason, QString());
    sink.failHttpRequest(state.request, makeError(ZoAiChat::ErrorCode::HttpTransport, msg), 0);
}

} // namespace

namespace {

// The reply brought what the client does not take (a header block or a unit beyond its bounds,
// a coding it did not ask for, damaged compressed data): its request ends now, and nothing more
// of the reply is read.
void refuseReply(
    ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state, const QString& reason)
{
    state.refused = true;
    if (waitsFor(sink, reply, state.request)) {
        const QString msg
            = QString::fromUtf8(ZoAiChat::ErrorText::HttpTransportPattern)
                  .arg(statusText(reply), QString::number(ZoAiChat::kRefusedReplyError), reason,
                      QString());
        sink.failHttpRequest(state.request, makeError(ZoAiChat::ErrorCode::HttpTransport, msg),
            state.body.rawBytes());
    }
    if (state.finishedSeen) {
        if (!state.done) {
            state.done = true;
            reply->deleteLater();
        }
        return;
    }
    // Its finished signal (emitted by abort) schedules the deletion.
    reply->abort();
}

void refuseOversizeUnit(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state)
{
    refuseReply(sink, reply, state,
        QString::fromUtf8(ZoAiChat::ErrorText::AnswerTooLarge).arg(state.reader.unitLimit()));
}

// The reply has ended and everything it held has been read.
void endReply(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state)
{
    const QPointer<QNetworkReply> alive(reply);
    state.reader.finish();
    bool handed = false;
    handOver(sink, reply, state, isCutByNetwork(reply->error()), &handed);
    if (!alive)
        return;
    if (state.reader.hasOverflowed()) {
        refuseOversizeUnit(sink, reply, state);
        return;
    }
    if (!handed)
        checkKeyLifetimeAtEnd(sink, reply, state.request);
    endWaitingRequest(sink, reply, state);
    state.done = true;
    reply->deleteLater();
}

void readReply(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state)
{
    // A nested run (a callback's own event loop) leaves the reading to the run it interrupted,
    // which reads on after the callback has returned.
    if (state.reading || state.refused || state.done)
        return;
    state.reading = true;
    const QPointer<QNetworkReply> alive(reply);
    HttpStreamReader& reader = state.reader;
    reader.setSingleAnswer(!isEventStreamType(reply->rawHeader(QByteArrayLiteral("Content-Type"))));
    QElapsedTimer clock;
    clock.start();
    QByteArray piece;
    for (;;) {
        if (reply->bytesAvailable() > state.backlogLimit) {
            refuseReply(sink, reply, state,
                QStringLiteral("answer arrives faster than it is read: more than %1 bytes wait")
                    .arg(state.backlogLimit));
            break;
        }
        const ZoAiChat::ReplyBodyReader::Step step
            = state.body.read(reply, piece, kReplyPieceBytes, state.finishedSeen);
        if (step == ZoAiChat::ReplyBodyReader::Step::Failed) {
            refuseReply(sink, reply, state, state.body.error());
            break;
        }
        if (step == ZoAiChat::ReplyBodyReader::Step::End) {
            endReply(sink, reply, state);
            break;
        }
        if (step == ZoAiChat::ReplyBodyReader::Step::Wait)
            break;
        reader.append(piece);
        handOver(sink, reply, state, false, nullptr);
        if (!alive || state.refused || state.done)
            break;
        if (reader.hasOverflowed()) {
            refuseOversizeUnit(sink, reply, state);
            break;
        }
        // A reply of many small units, or of empty lines, must not hold the event loop: the
        // request's own time-out, and every other one, still fires in time.
        if (clock.elapsed() >= kReplyReadSliceMs) {
            if (state.resume && !state.resumeQueued) {
                state.resumeQueued = true;
                state.resume();
            }
            break;
        }
    }
    state.reading = false;
}

} // namespace

void onHttpReadyRead(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state)
{
    readReply(sink, reply, state);
}

void onHttpFinished(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, HttpReplyState& state)
{
    state.finishedSeen = true;
    if (state.refused) {
        if (!state.done) {
            state.done = true;
            reply->deleteLater();
        }
        return;
    }
    readReply(sink, reply, state);
}

void onHttpError(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const HttpReplyState& state,
    QNetworkReply::NetworkError code)
{
    const QString status = statusText(reply);
    // With an HTTP status the body is an answer; onHttpFinished hands it over.
    if (!status.isEmpty())
        return;
    // Without a status there is no answer to read: at most what an error text quotes.
    const QByteArray data = reply->read(ZoAiChat::kQuotedDataBytes).trimmed();
    const QString msg = QString::fromUtf8(ZoAiChat::ErrorText::HttpTransportPattern)
                            .arg(status, QString::number(int(code)), reply->errorString(),
                                ZoAiChat::quotedData(data));
    if (waitsFor(sink, reply, state.request))
        sink.failHttpRequest(state.request, makeError(ZoAiChat::ErrorCode::HttpTransport, msg), 0);
    reply->deleteLater();
}

void onHttpResponse(ZoAiHttpAnswerSink& sink, QNetworkReply* reply, const QByteArray& unit,
    bool finished, HttpReplyState& state)
{
    const ZoAiChat::RequestInfo& request = state.request;
    ZoAiHttpAnswerSink::Request record;
    if (!waitsFor(sink, reply, request, &record))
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

    state.headers.read(reply);
    if (error.isEmpty()) {
        sink.deliverHttpAnswer(request, httpAnswer(state.headers, request, answer, finished));
        return;
    }
    const QString previous = error.value(QLatin1String("msg")).toString();
    error.insert(QStringLiteral("msg"),
        QString::fromUtf8(ZoAiChat::ErrorText::InvalidJsonPattern)
            .arg(previous, state.headers.status(), ZoAiChat::quotedData(unit)));
    sink.failHttpRequest(request, error, unit.size());
}

ZoAiChat::Answer httpAnswer(const HttpReplyHeaders& headers, const ZoAiChat::RequestInfo& sent,
    const QJsonObject& answer, bool finished)
{
    ZoAiChat::Answer read;
    // The request's own id, whatever id it went out under: that one may name another request.
    read.requestId = sent.requestId;
    read.status = headers.status();
    read.orderSeq = sequenceText(answer);
    read.finished = finished ? QStringLiteral("true") : QStringLiteral("false");
    read.waitTimeout = headers.waitTimeout();
    read.root = answer;
    read.bodyBytes = ZoAiChat::compactJsonSize(answer);
    return read;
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
