// The HTTP road of the engine: one request record becomes one HTTP request on the engine's network
// access manager, with its client headers, encryption or signature headers, the login cookie and
// the CSRF header; the reply is wired to the answer handlers of http/, which reach the engine as
// their ZoAiHttpAnswerSink. Application thread only.
#include "common/zoaierrors.h"
#include "common/zoailog.h"
#include "engine/requestchecks.h"
#include "engine/zoaichatclientimpl.h"
#include "env/answerlimit.h"
#include "env/logincookie.h"
#include "env/usagereporter.h"
#include "env/zoaichatutils.h"
#include "host/jsonhelper.h"
#include "host/zocmc.h"
#include "host/zocoreapplication.h"
#include "host/zodomainmgr.h"
#include "http/httpresponse.h"
#include "http/httpsettings.h"
#include "http/httpsign.h"
#include "security/zoairsamanager.h"

#include <QtCore/QDateTime>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <memory>

namespace {

// Configuration look-ups in intranet mode go to the root domain rather than the AI domain; callers
// write the path with or without its leading "/".
const QString kIntranetConfigPath = QStringLiteral("open/api/view/yundoc/v1/configures");
// Answers with the service's key refusal in a row that re-queue a request; the next one is
// delivered. The bound holds for every request, so a service that keeps refusing cannot loop the
// client.
constexpr int kKeyRetries = 1;

ZoDomainMgr* domainMgr()
{
    return ZoCoreApplication::getDomainMgr();
}

QString domainUrl(const QString& key)
{
    ZoDomainMgr* mgr = domainMgr();
    return mgr ? mgr->getDomainUrl(key) : QString();
}

// Read on first need and kept for the process; a changed setting applies at the next start.
const QString& aiServerSetting()
{
    static const QString value
        = zort::zocmc::value(QStringLiteral("AIServer"), QStringLiteral("value"));
    return value;
}

QString baseUrl(const QString& apiPath, bool enableV5)
{
    if (!isIntranetMode()) {
        if (enableV5) {
            const QString& server = aiServerSetting();
            return server.isEmpty() ? apiServerUrl(true) : server;
        }
        return apiServerUrl(false);
    }
    if (!domainMgr())
        return QString();
    if (ZoAiChat::isSameApiPath(apiPath, kIntranetConfigPath))
        return domainUrl(QStringLiteral("root"));
    const QString ai = domainUrl(QStringLiteral("ai"));
    return ai.isEmpty() ? domainUrl(QStringLiteral("root")) + QStringLiteral("/wevdesk") : ai;
}

// Whatever a domain setting says, a request goes out over HTTP or HTTPS only: a file: base
// would read a local file and hand it over as the answer.
QString refusalOfScheme(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("http"))
        return QString();
    return QStringLiteral("the request url's scheme [%1] is not http or https")
        .arg(scheme.left(32));
}

QString refusalOfHttpRequest(
    const ZoAiChat::RequestInfo& request, const QString& base, const QString& url)
{
    QString refusal = ZoAiChat::checkHeaderSet(request.header);
    if (refusal.isEmpty())
        refusal = ZoAiChat::checkApiPath(request.apiPath);
    // Without a base the url is the path alone, which the network refuses (60006).
    if (refusal.isEmpty() && !base.isEmpty())
        refusal = refusalOfScheme(QUrl(url, QUrl::TolerantMode));
    if (refusal.isEmpty() && !base.isEmpty() && !staysOnBase(base, QUrl(url, QUrl::TolerantMode)))
        refusal = QStringLiteral("\"api_path\" leaves the base url");
    return refusal;
}

// The HTTP road's own first answer of the setting, as the key manager keeps its own.
bool httpViaAuthProvider()
{
    static const bool vmosid = usingVmosidEnabled();
    return vmosid;
}

void attachAuthCookiesAndHeadersToRequest(
    QNetworkRequest& request, const QString& method, const QString& url)
{
    attachLoginCookie(request, method, url, httpViaAuthProvider,
        QStringLiteral("attachAuthCookiesAndHeadersToRequest"));
}

} // namespace

QNetworkReply* ZoAiChatClientImpl::sendHttpReqeust(
    const ZoAiChat::RequestInfo& request, bool enableV5, bool privatization)
{
    assertOwnThread();
    auto it = streams.find(request.requestId);
    if (it == streams.end()) {
        // Ended while it waited for a key (the user was denied, say): nobody waits for an answer.
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::sendHttpReqeust request_id: [")
            + request.requestId + QStringLiteral("] not registered"));
        return nullptr;
    }
    // A request is sent again (after a key refresh) the way it was first sent: a request that was
    // not an enableV5 one, or was private, keeps its scheme and its answers stay readable.
    enableV5 = it->enableV5;
    privatization = it->privatization;

    const bool encrypt = payloadEncryptionEnabled() && !privatization;
    const bool perRequestKey = encrypt && enableV5;

    // Checked before a key is fetched for it, and again on every send: nothing the caller chose
    // may split a header line or take the request off the deployment's base URL.
    const QString base = baseUrl(request.apiPath, enableV5);
    const QString url = ZoAiChat::joinBaseAndPath(base, request.apiPath);
    const QString unsafe = refusalOfHttpRequest(request, base, url);
    if (!unsafe.isEmpty()) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::sendHttpReqeust refused request_id: [")
            + request.requestId + QStringLiteral("] reason: [") + unsafe + QStringLiteral("]"));
        failRequest(
            request.requestId, makeError(ZoAiChat::ErrorCode::InvalidRequest, unsafe), false);
        return nullptr;
    }

    if (perRequestKey) {
        ZoAIRSAManager* keys = rsaManagerInstance();
        if (!keys->isValid()) {
            it->timer->stop();
            keys->handleRequestOnInvalidRSA(request);
            return nullptr;
        }
        it->timer->stop();
        it->timer->start();
    } else if (!it->timer->isActive()) {
        // Sent again after a refused key: its time-out was stopped while it waited, and without
        // the key gate nothing else starts it again.
        it->timer->start();
    }

    QByteArray body = request.body;
    if (encrypt && !encodeData(request, enableV5, body))
        return nullptr;

    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::sendHttpReqeust request url: [") + url
        + QStringLiteral("]"));

    // The TLS layer's standard certificate verification stays in force.
    QNetworkRequest networkRequest(QUrl(url, QUrl::TolerantMode));
    for (const auto& entry : request.header)
        networkRequest.setRawHeader(
            QByteArray::fromStdString(entry.first), QByteArray::fromStdString(entry.second));
    // The codings the answer handling decodes itself, in bounded pieces; neither transport
    // decodes then, and an answer in any other coding is refused.
    networkRequest.setRawHeader(
        QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("gzip, deflate"));

    if (perRequestKey && !addEncryptionHeaders(request, networkRequest))
        return nullptr;

    // Without a base URL the request cannot go anywhere (the network layer fails it), and it
    // does not carry the user's session.
    if (staysOnBase(base, networkRequest.url())) {
        attachAuthCookiesAndHeadersToRequest(networkRequest, request.apiMethod.toUpper(), url);
        const QString csrf = csrfToken();
        if (!csrf.isEmpty())
            networkRequest.setRawHeader(QByteArrayLiteral("X-CSRFToken"), csrf.toUtf8());
    } else {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::sendHttpReqeust request_id: [")
            + request.requestId + QStringLiteral("] no base url, sent without login cookie"));
    }

    // enableV5 requests are protected by their encryption headers instead.
    if (!enableV5)
        addSignatureHeaders(
            networkRequest, request.apiMethod, QStringLiteral("application/json"), body);

    QNetworkReply* reply
        = sendWithProxy(request.apiMethod, networkRequest, body, request.requestId);
    if (!reply)
        return nullptr;
    // The transport stops reading from the network while this much waits unread.
    reply->setReadBufferSize(ZoAiChat::kReplyReadBufferBytes);

    // The engine is the context: handlers run on its thread and die with it.
    it = streams.find(request.requestId);
    if (it != streams.end())
        it->reply = reply;
    // One reader for the reply's whole life: what a line means never depends on how the bytes
    // were cut into reads. The request is kept once for both handlers.
    const auto state = std::make_shared<HttpReplyState>(request, maxAnswerUnitBytes());
    ZoAiHttpAnswerSink* const sink = this;
    // A reply read for a while goes on at a later turn of the event loop. The state is held
    // weakly: the reply's connections hold it, and it goes with them when the reply goes.
    const std::weak_ptr<HttpReplyState> weakState = state;
    state->reply = reply;
    state->resume = [this, sink, weakState] {
        QMetaObject::invokeMethod(
            this,
            [sink, weakState] {
                const std::shared_ptr<HttpReplyState> own = weakState.lock();
                if (!own || !own->reply)
                    return;
                own->resumeQueued = false;
                onHttpReadyRead(*sink, own->reply.data(), *own);
            },
            Qt::QueuedConnection);
    };
    connect(reply, &QNetworkReply::readyRead, this, [sink, reply, state] {
        // A reference of its own: the handler may end the reply, which drops this connection
        // and the state it captured while the handler still reads it.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const std::shared_ptr<HttpReplyState> own = state;
        onHttpReadyRead(*sink, reply, *own);
    });
    connect(reply, &QNetworkReply::finished, this, [sink, reply, state] {
        // A reference of its own: the handler may end the reply, which drops this connection
        // and the state it captured while the handler still reads it.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const std::shared_ptr<HttpReplyState> own = state;
        onHttpFinished(*sink, reply, *own);
    });
    connect(reply, &QNetworkReply::errorOccurred, this,
        [sink, reply, state](QNetworkReply::NetworkError code) {
            // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
            const std::shared_ptr<HttpReplyState> own = state;
            onHttpError(*sink, reply, *own, code);
        });

    if (it == streams.end())
        return reply;
    it->transportState = 1;
    UsageSendRecord usage;
    usage.ver = QStringLiteral("1.2.1");
    usage.pb = 1;
    usage.role = QStringLiteral("client");
    usage.invoke_type = QStringLiteral("local");
    usage.time = QDateTime::currentMSecsSinceEpoch();
    usage.size = quint64(body.size());
    usage.component = it->component;
    usage.request_id = it->requestId;
    usage.action = it->action;
    usage.use_http = it->useHttp;
    usage.api_path = it->apiPath;
    usage.api_method = it->apiMethod;
    usage.proxy_type = it->proxyTag;
    usage.connection_state = QString::number(agentStatus);
    ZoAiChatUtils::reportSendEvent(usage);
    return reply;
}

QNetworkReply* ZoAiChatClientImpl::sendWithProxy(
    const QString& method, QNetworkRequest& request, const QByteArray& body, const QString& id)
{
    if (!isGlobalProxyEnabled()) {
        const QNetworkProxy proxy = ZoAiChatUtils::queryNetworkProxy(request.url());
        // Applies to this and later requests of the engine until replaced; replies already
        // issued keep theirs.
        network->setProxy(proxy);
        // The request's own record: the X-Client-Request-ID it goes out with may be an
        // "api_header" value that names another request.
        const auto it = streams.find(id);
        if (it != streams.end())
            it->proxyTag = proxyTypeName(proxy);
        // "is disable", and "not existed" below: the log's own wording, which readers search for.
        ZOAI_LOG_INFO(
            QStringLiteral(
                "ZoAiChatClientImpl::sendHttpReqeust globalProxy is disable, request_id: [")
            + id + QStringLiteral(", proxy: [type: ") + QString::number(int(proxy.type()))
            + QStringLiteral(", host: ") + proxy.hostName() + QStringLiteral(", port: ")
            + QString::number(proxy.port()) + QStringLiteral("]"));
    }
    if (method.compare(QLatin1String("post"), Qt::CaseInsensitive) == 0)
        return network->post(request, body);
    if (method.compare(QLatin1String("get"), Qt::CaseInsensitive) == 0)
        return network->get(request);
    return nullptr;
}

void ZoAiChatClientImpl::onHttpHeartbeatResponse(
    const ZoAiChat::RequestInfo& sent, const QNetworkReply* reply, const QByteArray& unit)
{
    // Heartbeat data is never encrypted.
    const QJsonObject beat = JsonHelper::convertByteArrayToQJson(unit);
    if (!beat.contains(QLatin1String("request_id"))) {
        ZOAI_LOG_WARNING(
            QStringLiteral("ZoAiChatClientImpl::onHttpHeartbeatResponse request_id empty"));
        return;
    }
    const QString id = beat.value(QLatin1String("request_id")).toString();
    // A heartbeat keeps alive the request whose reply it came in, and that one only: the id it
    // names never chooses another request. It names the request by its own id or by the one it
    // went out under ("api_header" may set that); any other id is not this request's.
    const auto header = sent.header.find("X-Client-Request-ID");
    const bool named = id == sent.requestId
        || (header != sent.header.end() && id == QString::fromStdString(header->second));
    ZoAiChat::StreamInfo* record = named ? recordOf(sent) : nullptr;
    if (!record || record->reply != reply) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClientImpl::onHttpHeartbeatResponse request_id: [")
            + id + QStringLiteral("] callback not existed"));
        return;
    }
    const bool stream = beat.value(QLatin1String("stream")).toBool(false);
    // A single answer may take long to compute; heartbeats keep its request alive meanwhile. A
    // stream's timer follows its own sections.
    if (!stream) {
        record->timer->stop();
        record->timer->start();
    }
    ZOAI_LOG_INFO(
        QStringLiteral(
            "ZoAiChatClientImpl::onHttpHeartbeatResponse heartbeat data captured, request_id: [")
        + id + QStringLiteral("] [is stream request: ")
        + (stream ? QLatin1Char('1') : QLatin1Char('0')) + QStringLiteral("] server send time: ")
        + beat.value(QLatin1String("time")).toString() + QStringLiteral(" client receive time: ")
        + httpDate());
}

ZoAiChat::StreamInfo* ZoAiChatClientImpl::recordOf(const ZoAiChat::RequestInfo& sent)
{
    const auto it = streams.find(sent.requestId);
    return it != streams.end() && it->registration == sent.registration ? &it.value() : nullptr;
}

const ZoAiChat::StreamInfo* ZoAiChatClientImpl::recordOf(const ZoAiChat::RequestInfo& sent) const
{
    const auto it = streams.constFind(sent.requestId);
    return it != streams.constEnd() && it->registration == sent.registration ? &it.value()
                                                                             : nullptr;
}

bool ZoAiChatClientImpl::findHttpRequest(const ZoAiChat::RequestInfo& sent, Request* found) const
{
    const ZoAiChat::StreamInfo* record = recordOf(sent);
    if (!record)
        return false;
    found->reply = record->reply.data();
    found->enableV5 = record->enableV5;
    found->privatization = record->privatization;
    found->key = DecryptionKey { record->enableV5, record->aesKey, record->aesNonce };
    return true;
}

void ZoAiChatClientImpl::deliverHttpAnswer(
    const ZoAiChat::RequestInfo& sent, const ZoAiChat::Answer& answer)
{
    ZoAiChat::StreamInfo* record = recordOf(sent);
    if (!record)
        return;
    record->retryCount = 0;
    // The answer carries the record's own id (httpAnswer), so it reaches this record.
    handleAnswer(answer, nullptr);
}

void ZoAiChatClientImpl::failHttpRequest(
    const ZoAiChat::RequestInfo& sent, const QJsonObject& error, qint64 bytes)
{
    ZoAiChat::StreamInfo* record = recordOf(sent);
    if (!record)
        return;
    record->receivedBytes += bytes;
    failRequest(sent.requestId, error, true);
}

bool ZoAiChatClientImpl::parkForFreshKey(const ZoAiChat::RequestInfo& request)
{
    // A refusal for an earlier request under the id (its reply not yet gone) must not stop the
    // newer one's timer or count against its retry.
    ZoAiChat::StreamInfo* record = recordOf(request);
    if (!record)
        return false;
    if (++record->retryCount > kKeyRetries)
        return false;
    record->timer->stop();
    record->reply = nullptr;
    rsaManagerInstance()->handleRequestOnInvalidRSA(request);
    return true;
}

void ZoAiChatClientImpl::invalidateKey()
{
    rsaManagerInstance()->invalidate();
}
