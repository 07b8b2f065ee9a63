// The long-connection side of the engine: acquiring the agent, sending the buffer, and the slots
// that receive what the agent (answers, pushed messages, load, status, errors) and the key manager
// report. Application thread only.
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

// The header's value; present tells whether the header exists at all.
QString headerText(
    const std::map<std::string, std::string>& header, const char* name, bool* present = nullptr)
{
    const auto it = header.find(name);
    if (present)
        *present = it != header.end();
    return it != header.end() ? QString::fromStdString(it->second) : QString();
}

// An unsigned decimal header; ok is false when it is absent or is not such a number.
uint headerNumber(const std::map<std::string, std::string>& header, const char* name, bool* ok)
{
    bool present = false;
    const QString text = headerText(header, name, &present);
    *ok = false;
    return present ? text.toUInt(ok, 10) : 0u;
}

QString bracket(const QString& value)
{
    return QStringLiteral("[") + value + QStringLiteral("]");
}

// Nothing was handed to the push connection (nobody signed in, no channel, or the SDK took
// nothing): no answer can come, so the request ends now instead of at its time-out.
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
        if (!streams.contains(request.requestId))
            continue;
        ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::trySendBuffer request_id: ")
            + bracket(request.requestId));
        qint64 size = 0;
        const quint64 sendId = current ? current->sendPayload(request, &size) : 0;

        auto it = streams.find(request.requestId);
        if (it == streams.end())
            continue;
        if (sendId == 0) {
            failUnsentRequest(this, request.requestId);
            continue;
        }
        it->transportState = 1;
        it->sendId = sendId;

        UsageSendRecord usage;
        usage.role = QStringLiteral("client");
        usage.component = it->component;
        // The id ties this event to the request's acceptance and completion events.
        usage.request_id = request.requestId;
        usage.action = it->action;
        usage.use_http = it->useHttp;
        usage.api_path = it->apiPath;
        usage.api_method = it->apiMethod;
        usage.size = quint64(size);
        usage.proxy_type = QString();
        usage.connection_state = QString::number(agentStatus);
        usage.invoke_type = QStringLiteral("local");
        ZoAiChatUtils::reportSendEvent(usage);
    }
}

void ZoAiChatClientImpl::connectAgent()
{
    if (!agent)
        return;
    connect(agent, &ZoAiPushAgent::sigMessage, this, &ZoAiChatClientImpl::onAgentMessage);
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

bool ZoAiChatClientImpl::answersAnotherSend(
    quint64 sendId, const ai_notify::protocol::MessageItem& message) const
{
    if (sendId == 0)
        return false;
    const QString id = headerText(message.header, "request_id");
    const auto it = streams.constFind(id);
    if (it == streams.constEnd() || it->sendId == sendId)
        return false;
    // The request registered under this id now was not sent as sendId: the answer is for one
    // that the id belonged to before (replaced, or timed out and sent again).
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::onAgentResponsed request_id: ") + bracket(id)
        + QStringLiteral(" send_id: ") + bracket(QString::number(sendId))
        + QStringLiteral(" answers an earlier send, dropped"));
    return true;
}

void ZoAiChatClientImpl::onAgentMessage(const ai_notify::protocol::MessageItem& message)
{
    assertOwnThread();
    const std::map<std::string, std::string>& header = message.header;
    const QString id = headerText(header, "request_id");
    const auto found = streams.constFind(id);
    const bool isHttp = found != streams.constEnd() && found->useHttp;

    ZOAI_LOG_BODY(QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: ") + bracket(id)
            + QStringLiteral(" event_data: ["),
        message.body, QStringLiteral("]"));

    const QJsonObject root = JsonHelper::convertByteArrayToQJson(message.body);
    const QJsonValue data = root.value(QLatin1String("data"));
    const int rootCode = root.value(QLatin1String("code")).toInt(0);
    const bool msgFailed = data[QLatin1String("msg_failed")].toBool(false);

    bool seqOk = false;
    uint seq = headerNumber(header, "response_order_seq", &seqOk);
    if (!seqOk) {
        // Counted in 64 bits: a content_seq of INT_MAX must not overflow.
        seq = uint(qint64(data[QLatin1String("content_seq")].toInt(0)) + 1);
    }

    const bool finished = headerText(header, "response_finished") == QLatin1String("true")
        || data[QLatin1String("msg_finished")].toBool(false) || msgFailed || rootCode != 0
        || data[QLatin1String("stream_status")].toString().compare(
               QLatin1String("done"), Qt::CaseInsensitive)
            == 0;

    bool waitOk = false;
    uint waitSec = headerNumber(header, "response_wait_timeout", &waitOk);
    if (!waitOk)
        waitSec = isHttp ? kHttpWaitSec : kLongConnWaitSec;

    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: ") + bracket(id)
        + QStringLiteral(" use_http: ")
        + bracket(isHttp ? QStringLiteral("1") : QStringLiteral("0"))
        + QStringLiteral(" sequence: ") + bracket(QString::number(seq))
        + QStringLiteral(" finished: ")
        + bracket(finished ? QStringLiteral("true") : QStringLiteral("false"))
        + QStringLiteral(" timeout_sec: ") + bracket(headerText(header, "response_wait_timeout"))
        + QStringLiteral(" apply_timeout_sec: ") + bracket(QString::number(waitSec)));

    const qint64 bodyBytes = message.body.size();
    auto it = streams.find(id);
    if (it != streams.end()) {
        it->timer->stop();
        const QString status = headerText(header, "status");
        // An answer that cannot be read ends its request as an unreadable HTTP answer does,
        // whatever its status says: delivered as a section it would pass for an empty success.
        const QString unreadable = root.isEmpty() ? unreadableBody(message.body) : QString();
        if (!unreadable.isEmpty()) {
            ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onAgentMessage error request_id: ")
                + bracket(id) + QStringLiteral(" status: ") + bracket(status)
                + QStringLiteral(" code: [0] msg: []"));
            it->receivedBytes += bodyBytes;
            failRequest(id,
                makeError(ZoAiChat::ErrorCode::InvalidJson,
                    QString::fromUtf8(ZoAiChat::ErrorText::InvalidJsonPattern)
                        .arg(unreadable, status, QString::fromUtf8(message.body))),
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
        if (redo)
            sendHttpReqeust(request, true, false);
        else
            failRequest(
                request.requestId, makeError(ZoAiChat::ErrorCode::KeyUnavailable, message), true);
    }
}
