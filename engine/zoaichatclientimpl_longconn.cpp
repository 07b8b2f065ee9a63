// The long-connection side of the engine: acquiring the agent, sending the buffer, and the slots
// that receive what the agent (answers, pushed messages, load, status, errors) and the key manager
// report. Application thread only.
#include "common/zoaianswer.h"
#include "common/zoaierrors.h"
#include "common/zoailog.h"
#include "engine/zoaichatclientimpl.h"
#include "engine/zoaienginetransports.h"
#include "env/usagerecord.h"
#include "env/usagereporter.h"
#include "host/jsonhelper.h"
#include "push/zoaipushagent.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonParseError>
#include <climits>
#include <string>
#include <utility>

namespace {

constexpr int kConnectedStatus = 5;
constexpr int kUserDenied = ai_notify::protocol::ErrorInfo::UserDenied;
constexpr uint kHttpWaitSec = 150;
constexpr uint kLongConnWaitSec = 60;

// The header's value; empty when it is absent.
QString headerText(const std::map<std::string, std::string>& header, const char* name)
{
    const auto it = header.find(name);
    return it != header.end() ? QString::fromStdString(it->second) : QString();
}

// An unsigned decimal header value; ok is false when it is absent (empty) or is not such a number.
uint unsignedNumber(const QString& text, bool* ok)
{
    *ok = false;
    return text.isEmpty() ? 0u : text.toUInt(ok, 10);
}

QString bracket(const QString& value)
{
    return QStringLiteral("[") + value + QStringLiteral("]");
}

// Nothing was handed to the push SDK (nobody signed in, no channel, an envelope that could not be
// serialised): no answer can come, so the request ends now instead of at its time-out. Whatever
// send() itself answers, a frame handed to it counts as sent: what its number means is the SDK's.
void failUnsentRequest(ZoAiChatClientImpl* engine, const QString& requestId)
{
    ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::trySendBuffer request_id: ")
        + bracket(requestId) + QStringLiteral(" not handed to the push connection"));
    engine->failRequest(requestId, notConnectedError(), false);
}

// The error object of a user denial: the detail's JSON object, or, when the detail is not one,
// the denial's code with the detail as its text.
QJsonObject denialError(const ai_notify::protocol::ErrorInfo& error)
{
    QJsonParseError parse {};
    const QJsonDocument document = QJsonDocument::fromJson(error.detail.toUtf8(), &parse);
    if (parse.error == QJsonParseError::NoError && document.isObject())
        return document.object();
    return makeError(error.code, error.detail);
}

// Why body is not a JSON object, or empty when it is one.
QString unreadableBody(const QByteArray& body)
{
    QJsonParseError parse {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
    if (parse.error != QJsonParseError::NoError)
        return parse.errorString();
    return document.isObject() ? QString() : QStringLiteral("not a JSON object");
}

} // namespace

ZoAiPushAgent* ZoAiChatClientImpl::getAgent()
{
    if (!agent) {
        agentWanted = true;
        agent = transports->pushAgent();
        connectAgent();
    }
    // Registering may load the push SDK, whose load signal comes back here (onAgentSdkLoad) and
    // runs this function once more inside the first call; the guarded pointer keeps both honest.
    const QPointer<ZoAiPushAgent> current = agent;
    if (!current)
        return nullptr;
    if (!isAgentConnected(current)) {
        current->prepare();
        if (current->isEnabled()) {
            if (ZoAiPushBizSdk* biz = current->pushBizSdk())
                biz->registerPush();
            if (current)
                current->attach(0);
        }
    }
    return current;
}

bool ZoAiChatClientImpl::isAgentConnected(ZoAiPushAgent* candidate)
{
    return candidate && candidate->status() == kConnectedStatus;
}

void ZoAiChatClientImpl::trySendBuffer()
{
    assertOwnThread();
    const QPointer<ZoAiPushAgent> current = getAgent();
    if (!isAgentConnected(current))
        return;

    const QVector<ZoAiChat::RequestInfo> pending = std::exchange(sendBuffer, {});
    for (const ZoAiChat::RequestInfo& request : pending) {
        auto it = streams.find(request.requestId);
        // Only the request registered now sends its envelope: one left from an earlier request
        // under the id would be answered to it.
        if (it == streams.end() || it->registration != request.registration)
            continue;
        ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::trySendBuffer request_id: ")
            + bracket(request.requestId));

        UsageSendRecord usage;
        usage.role = QStringLiteral("client");
        usage.component = it->component;
        // The id ties this event to the request's acceptance and completion events.
        usage.request_id = request.requestId;
        usage.action = it->action;
        usage.use_http = it->useHttp;
        usage.api_path = it->apiPath;
        usage.api_method = it->apiMethod;
        usage.proxy_type = QString();
        usage.connection_state = QString::number(agentStatus);
        usage.invoke_type = QStringLiteral("local");

        // Handed over before the SDK sees it: an SDK may answer from inside send(), and those
        // answers are this request's.
        it->transportState = 1;
        qint64 size = 0;
        bool handedOver = false;
        const quint64 sendResult = current ? current->sendPayload(request, &size, &handedOver) : 0;

        it = streams.find(request.requestId);
        const bool stillOurs = it != streams.end() && it->registration == request.registration;
        if (!handedOver) {
            if (stillOurs) {
                it->transportState = 0;
                failUnsentRequest(this, request.requestId);
            }
            continue;
        }
        // The answers carry the envelope's id, which "api_header" may have set.
        const auto envelopeId = request.header.find("request_id");
        recentSends.add(envelopeId != request.header.end()
                ? QString::fromStdString(envelopeId->second)
                : request.requestId,
            sendResult);
        if (stillOurs)
            it->sendResult = sendResult;

        usage.size = quint64(size);
        ZoAiChatUtils::reportSendEvent(usage);
    }
}

void ZoAiChatClientImpl::connectAgent()
{
    if (!agent)
        return;
    connect(agent, &ZoAiPushAgent::sigMessage, this,
        [this](const ai_notify::protocol::MessageItem& message) { onAgentPushed(message); });
    connect(agent, &ZoAiPushAgent::sigRespond, this, &ZoAiChatClientImpl::onAgentResponsed);
    connect(agent, &ZoAiPushAgent::sigSdkLoad, this, &ZoAiChatClientImpl::onAgentSdkLoad);
    connect(
        agent, &ZoAiPushAgent::sigStatusChanged, this, &ZoAiChatClientImpl::onAgentStatusChanged);
    connect(agent, &ZoAiPushAgent::sigError, this, &ZoAiChatClientImpl::onError);
}

void ZoAiChatClientImpl::onAgentResponsed(
    quint64 value, const ai_notify::protocol::MessageItem& message)
{
    if (answersAnotherSend(value, message))
        return;
    onAgentMessage(message);
}

void ZoAiChatClientImpl::onAgentPushed(const ai_notify::protocol::MessageItem& message)
{
    // A pushed message has no number: while the request registered under its id has been handed
    // over, nothing tells a late answer of a request it replaced from its own.
    if (answersUnsentRequest(message))
        return;
    onAgentMessage(message);
}

bool ZoAiChatClientImpl::answersUnsentRequest(const ai_notify::protocol::MessageItem& message) const
{
    const QString id = headerText(message.header, "request_id");
    const auto it = streams.constFind(id);
    if (it == streams.constEnd() || it->useHttp || it->transportState != 0)
        return false;
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: ") + bracket(id)
        + QStringLiteral(" not handed to the push connection yet, answer dropped"));
    return true;
}

bool ZoAiChatClientImpl::answersAnotherSend(
    quint64 value, const ai_notify::protocol::MessageItem& message) const
{
    if (answersUnsentRequest(message))
        return true;
    const QString id = headerText(message.header, "request_id");
    const auto it = streams.constFind(id);
    if (it == streams.constEnd())
        return false;
    if (!it->useHttp) {
        // Inside its own send() the number is not known yet; and the one send() gave it may be
        // the one it gave every other send.
        if (!it->sendResult || *it->sendResult == value)
            return false;
    }
    if (!recentSends.contains(id, value))
        return false;
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::onAgentResponsed request_id: ") + bracket(id)
        + QStringLiteral(" send_id: ") + bracket(QString::number(value))
        + QStringLiteral(" answers an earlier send, dropped"));
    return true;
}

void ZoAiChatClientImpl::onAgentMessage(const ai_notify::protocol::MessageItem& message)
{
    const std::map<std::string, std::string>& header = message.header;
    ZoAiChat::Answer answer;
    answer.requestId = headerText(header, "request_id");
    answer.status = headerText(header, "status");
    answer.orderSeq = headerText(header, "response_order_seq");
    answer.finished = headerText(header, "response_finished");
    answer.waitTimeout = headerText(header, "response_wait_timeout");
    answer.root = JsonHelper::convertByteArrayToQJson(message.body);
    answer.bodyBytes = message.body.size();
    handleAnswer(answer, &message.body);
}

void ZoAiChatClientImpl::handleAnswer(const ZoAiChat::Answer& answer, const QByteArray* body)
{
    assertOwnThread();
    const QString& id = answer.requestId;
    const auto found = streams.constFind(id);
    const bool isHttp = found != streams.constEnd() && found->useHttp;

    // An answer of the HTTP road has no text of its own: it is written out only for a line that
    // shows it.
    const QJsonObject& root = answer.root;
    ZOAI_LOG_BODY_OF(
        QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: ") + bracket(id)
            + QStringLiteral(" event_data: ["),
        answer.bodyBytes,
        [&] { return body ? *body : QJsonDocument(root).toJson(QJsonDocument::Compact); },
        QStringLiteral("]"));

    const QJsonValue data = root.value(QLatin1String("data"));
    const int rootCode = root.value(QLatin1String("code")).toInt(0);
    const bool msgFailed = data[QLatin1String("msg_failed")].toBool(false);

    bool seqOk = false;
    uint seq = unsignedNumber(answer.orderSeq, &seqOk);
    if (!seqOk) {
        // Counted in 64 bits: a content_seq of INT_MAX must not overflow.
        seq = uint(qint64(data[QLatin1String("content_seq")].toInt(0)) + 1);
    }

    const bool finished = answer.finished == QLatin1String("true")
        || data[QLatin1String("msg_finished")].toBool(false) || msgFailed || rootCode != 0
        || data[QLatin1String("stream_status")].toString().compare(
               QLatin1String("done"), Qt::CaseInsensitive)
            == 0;

    bool waitOk = false;
    uint waitSec = unsignedNumber(answer.waitTimeout, &waitOk);
    if (!waitOk)
        waitSec = isHttp ? kHttpWaitSec : kLongConnWaitSec;

    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: ") + bracket(id)
        + QStringLiteral(" use_http: ")
        + bracket(isHttp ? QStringLiteral("1") : QStringLiteral("0"))
        + QStringLiteral(" sequence: ") + bracket(QString::number(seq))
        + QStringLiteral(" finished: ")
        + bracket(finished ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(" timeout_sec: ") + bracket(answer.waitTimeout)
        + QStringLiteral(" apply_timeout_sec: ") + bracket(QString::number(waitSec)));

    const qint64 bodyBytes = answer.bodyBytes;
    auto it = streams.find(id);
    if (it != streams.end()) {
        it->timer->stop();
        const QString& status = answer.status;
        // An answer that cannot be read ends its request as an unreadable HTTP answer does,
        // whatever its status says: delivered as a section it would pass for an empty success.
        // (The HTTP road hands over objects it has read already.)
        const QString unreadable = root.isEmpty() && body ? unreadableBody(*body) : QString();
        if (!unreadable.isEmpty()) {
            ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onAgentMessage error request_id: ")
                + bracket(id) + QStringLiteral(" status: ") + bracket(status)
                + QStringLiteral(" code: [0] msg: []"));
            it->receivedBytes += bodyBytes;
            failRequest(id,
                makeError(ZoAiChat::ErrorCode::InvalidJson,
                    QString::fromUtf8(ZoAiChat::ErrorText::InvalidJsonPattern)
                        .arg(unreadable, status, QString::fromUtf8(*body))),
                true);
            return;
        }
        const bool failed = rootCode != 0 || status != QLatin1String("200") || msgFailed;
        if (failed) {
            ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onAgentMessage error request_id: ")
                + bracket(id) + QStringLiteral(" status: ") + bracket(status)
                + QStringLiteral(" code: ") + bracket(QString::number(rootCode))
                + QStringLiteral(" msg: ") + bracket(root.value(QLatin1String("msg")).toString()));
            it = streams.find(id);
            if (it == streams.end())
                return;
            it->receivedBytes += bodyBytes;
            failRequest(id, root, true);
            return;
        }

        // Seconds from the wire: clamp so that a huge value cannot overflow the interval.
        const int waitMs = int(qMin<qint64>(qint64(waitSec) * 1000, INT_MAX));
        if (!finished)
            it->timer->start(waitMs);
        QJsonObject value { { QStringLiteral("data"), data } };
        if (root.contains(QLatin1String("more")))
            value.insert(QStringLiteral("more"), root.value(QLatin1String("more")));
        addResultSection(id, seq, value, finished, bodyBytes);
        // A final section that waits behind a missing one, or a repeated final section, leaves
        // the request open with its timer stopped; without a timer it would never end.
        it = streams.find(id);
        if (it != streams.end() && !it->timer->isActive())
            it->timer->start(waitMs);
        return;
    }

    ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: ") + bracket(id)
        + QStringLiteral(" not callback"));
    ZoAiChat::StreamInfo* late = recentTimeouts.take(id);
    if (!late)
        return;
    UsageReceiveRecord usage;
    usage.role = QStringLiteral("client");
    usage.component = late->component;
    usage.request_id = id;
    usage.action = late->action;
    usage.use_http = late->useHttp;
    usage.api_path = late->apiPath;
    usage.api_method = late->apiMethod;
    usage.proxy_type = late->proxyTag;
    usage.size = quint64(bodyBytes);
    usage.status = QStringLiteral("timeout");
    usage.count = 1;
    const int lateCode = data[QLatin1String("code")].toInt(0);
    if (lateCode != 0) {
        usage.error_code = QString::number(lateCode);
        usage.error_msg = data[QLatin1String("msg")].toString();
    }
    ZoAiChatUtils::reportReceiveEvent(usage);
    delete late;
}

void ZoAiChatClientImpl::onAgentSdkLoad()
{
    if (agentWanted)
        getAgent();
}

void ZoAiChatClientImpl::onAgentStatusChanged(int status)
{
    deniedCode = 0;
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::onAgentStatusChanged Agent Status: ")
        + bracket(QString::number(status)));
    agentStatus = status;
    if (status == kConnectedStatus)
        trySendBuffer();
}

void ZoAiChatClientImpl::onError(const ai_notify::protocol::ErrorInfo& error)
{
    assertOwnThread();
    if (error.type != kUserDenied)
        return;
    ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onError user has been denied"));
    deniedCode = error.code;
    deniedMessage = error.detail;
    const QJsonObject value = denialError(error);

    // Every request ends here; requests still in the send buffer are dropped when it is next
    // sent, as their records are gone. The records leave the registry before any callback runs,
    // so that what a callback sends starts afresh.
    QMap<QString, ZoAiChat::StreamInfo> taken;
    taken.swap(streams);
    for (auto it = taken.begin(); it != taken.end(); ++it) {
        it->timer->stop();
        if (it->throwError(value, false))
            dispatchDetached(it.value(), false);
    }
}

void ZoAiChatClientImpl::onDealPendingRequest(
    const QList<ZoAiChat::RequestInfo>& requests, const QString& message, bool redo)
{
    for (const ZoAiChat::RequestInfo& request : requests) {
        // A released copy is its record's only when it is the same registration: the id may
        // have been taken over while the copy waited, and the newer request is not this one.
        const auto it = streams.constFind(request.requestId);
        if (it == streams.constEnd() || it->registration != request.registration) {
            ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onDealPendingRequest request_id: ")
                + bracket(request.requestId) + QStringLiteral(" has ended, released copy dropped"));
            continue;
        }
        if (redo)
            sendHttpReqeust(request, true, false);
        else
            failRequest(
                request.requestId, makeError(ZoAiChat::ErrorCode::KeyUnavailable, message), true);
    }
}
