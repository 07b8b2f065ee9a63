#include "security/zoairsamanager.h"

#include "common/quoteddata.h"
#include "common/replybodyreader.h"
#include "common/zoailog.h"
#include "env/clientidentity.h"
#include "env/logincookie.h"
#include "env/zoaichatutils.h"
#include "host/jsonhelper.h"
#include "host/zocmc.h"
#include "host/zocoreapplication.h"
#include "host/zodomainmgr.h"
#include "host/zortinfo.h"
#include "security/keyserviceanswer.h"

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <algorithm>
#include <climits>

namespace {

// The base URL of key fetches when no "AIServer" value is set.
QString keyServiceDomain()
{
    ZoDomainMgr* domains = ZoCoreApplication::getDomainMgr();
    if (!domains)
        return QString();
    if (!isIntranetMode())
        return domains->getDomainUrl(QStringLiteral("aiapichatserverv5"));
    QString ai = domains->getDomainUrl(QStringLiteral("ai"));
    if (!ai.isEmpty())
        return ai;
    return domains->getDomainUrl(QStringLiteral("root")) + QStringLiteral("/wevdesk");
}

// The key manager's own first answer of the setting, as the HTTP road keeps its own.
bool keyFetchViaAuthProvider()
{
    static const bool viaAuthProvider = usingVmosidEnabled();
    return viaAuthProvider;
}

// The login cookie of a key fetch. Never logs the cookie itself.
void addSidCookie(const QString& method, const QString& url, QNetworkRequest& request)
{
    attachLoginCookie(
        request, method, url, keyFetchViaAuthProvider, QStringLiteral("addSidCookie"));
}

// The failure text of a fetch; data is quoted, bounded.
QString fetchFailure(const QString& status, int code, const QString& error, const QString& data)
{
    return QStringLiteral("status: [%1], err: [%2: %3], data: [%4]")
        .arg(status, QString::number(code), error, data);
}

QString statusOf(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toString() : QString();
}

} // namespace

/// What one fetch has read of its reply.
struct ZoAIRSAManager::Fetch
{
    ZoAiChat::ReplyBodyReader reader;
    QByteArray body;
    /// The fetch has been released (its answer refused); the reply only goes away now.
    bool over = false;
};

ZoAIRSAManager::ZoAIRSAManager(QObject* parent, int fetchTimeoutMs)
    : QObject(parent)
    , fetchTimeoutMs(fetchTimeoutMs)
{
    ZOAI_LOG_INFO(QStringLiteral("ZoAIRSAManager::ZoAIRSAManager "));
}

ZoAIRSAManager::~ZoAIRSAManager()
{
    ZOAI_LOG_INFO(QStringLiteral("ZoAIRSAManager::~ZoAIRSAManager "));
    // The access manager deletes its replies when it goes; none of them may reach a handler of
    // this half-destroyed object on the way.
    const QList<QNetworkReply*> replies = network.findChildren<QNetworkReply*>();
    for (QNetworkReply* reply : replies)
        reply->disconnect(this);
}

bool ZoAIRSAManager::isValid() const
{
    return statusValue == 0 && ttlValue >= 1 && !rsaIdValue.isEmpty() && !publicKeyValue.isEmpty();
}

QString ZoAIRSAManager::rsaId() const
{
    return rsaIdValue;
}

QString ZoAIRSAManager::publicKey() const
{
    return publicKeyValue;
}

void ZoAIRSAManager::invalidate()
{
    statusValue = 2;
}

void ZoAIRSAManager::handleRequestOnInvalidRSA(const ZoAiChat::RequestInfo& request)
{
    pending.append(request);
    ZOAI_LOG_INFO(
        QStringLiteral("ZoAIRSAManager::handleRequestOnInvalidRSA rsa public key status: [")
        + QString::number(statusValue) + QStringLiteral("]"));
    // A request parked while a fetch is in flight waits for that fetch.
    if (statusValue != 1)
        this->request();
}

int ZoAIRSAManager::dropPending(const QString& requestId)
{
    const auto kept = std::remove_if(pending.begin(), pending.end(),
        [&](const ZoAiChat::RequestInfo& parked) { return parked.requestId == requestId; });
    const int dropped = int(pending.end() - kept);
    pending.erase(kept, pending.end());
    return dropped;
}

void ZoAIRSAManager::request()
{
    statusValue = 1;
    const QString query
        = QStringLiteral("%1=%2").arg(QStringLiteral("app_key"), QStringLiteral("ai"));
    const QString path = QStringLiteral("%1?%2").arg(
        QStringLiteral("/office/v5/commons/security/encryption/info"), query);

    // This cache is the key manager's own, read on the first fetch of the process.
    static const QString aiServer
        = zort::zocmc::value(QStringLiteral("AIServer"), QStringLiteral("value"));
    const QString base = aiServer.isEmpty() ? keyServiceDomain() : aiServer;
    const QString url = base + path;
    ZOAI_LOG_INFO(
        QStringLiteral("ZoAIRSAManager::request request url: [") + url + QStringLiteral("]"));

    QNetworkRequest networkRequest(QUrl(url, QUrl::TolerantMode));
    // Only http and https: a file: base would read a local file as the key service's answer.
    const QString scheme = networkRequest.url().scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        const QString message = fetchFailure(QString(), QNetworkReply::ProtocolUnknownError,
            QStringLiteral("Protocol \"%1\" is unknown").arg(scheme.left(32)), QString());
        ZOAI_LOG_WARNING(QStringLiteral("ZoAIRSAManager::request refused ") + message);
        failSoon(message);
        return;
    }
    const QString requestId = QString::fromStdString(ZoAiChat::generateRequestId());
    const ZoAiChat::HeaderSet headers = ZoAiChat::clientHeaderSet(requestId, zort::appName());
    for (const auto& entry : headers)
        networkRequest.setRawHeader(
            QByteArray::fromStdString(entry.first), QByteArray::fromStdString(entry.second));

    addSidCookie(QStringLiteral("GET"), url, networkRequest);

    const QString csrf = csrfToken();
    if (!csrf.isEmpty())
        networkRequest.setRawHeader(QByteArrayLiteral("X-CSRFToken"), csrf.toUtf8());

    sendRequest(networkRequest, requestId);
}

void ZoAIRSAManager::sendRequest(QNetworkRequest& request, const QString& requestId)
{
    if (!isGlobalProxyEnabled()) {
        const QNetworkProxy proxy = ZoAiChatUtils::queryNetworkProxy(request.url());
        network.setProxy(proxy);
        ZOAI_LOG_INFO(
            QStringLiteral("ZoAIRSAManager::sendRequest globalProxy is disable, request_id: [")
            + requestId + QStringLiteral("]") + QStringLiteral(", proxy: [type: ")
            + QString::number(proxy.type()) + QStringLiteral(", host: ") + proxy.hostName()
            + QStringLiteral(", port: ") + QString::number(proxy.port()) + QStringLiteral("]"));
    }
    // The parked requests' own time-outs are stopped while they wait: a key service that accepts
    // the connection and then says nothing must still end the fetch, through the failure path.
    request.setTransferTimeout(fetchTimeoutMs);
    // The codings the manager decodes itself, in bounded pieces; Qt would inflate a whole
    // network read at once.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("gzip, deflate"));
    QNetworkReply* reply = network.get(request);
    reply->setReadBufferSize(ZoAiChat::kReplyReadBufferBytes);
    const auto fetch = std::make_shared<Fetch>();
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, fetch] {
        // A reference of its own: an abort here ends the connections that hold the fetch.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const std::shared_ptr<Fetch> own = fetch;
        readAnswer(reply, *own, false);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, fetch] {
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const std::shared_ptr<Fetch> own = fetch;
        onReplyFinished(reply, *own);
    });
}

void ZoAIRSAManager::failSoon(const QString& message)
{
    QTimer::singleShot(0, this, [this, message] { dealPendingRequest(false, message); });
}

bool ZoAIRSAManager::readAnswer(QNetworkReply* reply, Fetch& fetch, bool finished)
{
    if (fetch.over)
        return false;
    QByteArray piece;
    for (;;) {
        const ZoAiChat::ReplyBodyReader::Step step
            = fetch.reader.read(reply, piece, 16 * 1024, finished);
        if (step == ZoAiChat::ReplyBodyReader::Step::Wait
            || step == ZoAiChat::ReplyBodyReader::Step::End)
            return true;
        QString refusal;
        if (step == ZoAiChat::ReplyBodyReader::Step::Failed)
            refusal = fetch.reader.error();
        else if (fetch.body.size() + piece.size() > kMaxAnswerBytes)
            refusal = QStringLiteral("answer too large: more than %1 bytes").arg(kMaxAnswerBytes);
        if (refusal.isEmpty()) {
            fetch.body += piece;
            continue;
        }
        fetch.over = true;
        fetch.body.clear();
        const QString message
            = fetchFailure(statusOf(reply), ZoAiChat::kRefusedReplyError, refusal, QString());
        ZOAI_LOG_WARNING(QStringLiteral("ZoAIRSAManager::onReplyFinished ") + message);
        // Its finished signal, emitted by the abort, deletes the reply.
        if (!finished)
            reply->abort();
        dealPendingRequest(false, message);
        return false;
    }
}

void ZoAIRSAManager::onReplyFinished(QNetworkReply* reply, Fetch& fetch)
{
    // Scheduled first: what follows may release requests whose handling ends the engine, and this
    // manager with it.
    reply->deleteLater();
    if (!readAnswer(reply, fetch, true))
        return;
    const QByteArray body = fetch.body;
    if (reply->error() != QNetworkReply::NoError) {
        const QString status = statusOf(reply);
        const auto describe = [&](const QString& data) {
            return fetchFailure(
                status, static_cast<int>(reply->error()), reply->errorString(), data);
        };
        const QString message = describe(ZoAiChat::quotedData(body));
        // Whatever the service sent in an error page, the log line takes a bounded part of it.
        ZOAI_LOG_WARNING(QStringLiteral("ZoAIRSAManager::onReplyFinished ")
            + describe(ZoAiChat::boundedBody(body)));
        dealPendingRequest(false, message);
        return;
    }
    const QByteArray trimmed = body.trimmed();
    if (trimmed.isEmpty()) {
        // An empty answer ends the fetch like an answer without data, so that the parked requests
        // are answered instead of waiting for ever.
        const QString message
            = QStringLiteral("invalid response, code: [%1], data: [%2]")
                  .arg(QStringLiteral("0"), JsonHelper::convertQJsonToString(QJsonObject()));
        ZOAI_LOG_WARNING(QStringLiteral("ZoAIRSAManager::onReplyFinished empty response"));
        dealPendingRequest(false, message);
        return;
    }
    onResponse(trimmed);
}

void ZoAIRSAManager::onResponse(const QByteArray& body)
{
    const KeyServiceAnswer answer = readKeyServiceAnswer(body);
    if (answer.hasData) {
        ttlValue = answer.ttl;
        rsaIdValue = answer.rsaId;
        publicKeyValue = answer.publicKey;
    }
    if (!answer.isValid()) {
        dealPendingRequest(false, answer.failure);
        return;
    }
    // The public key is not a secret.
    ZOAI_LOG_INFO(QStringLiteral("ZoAIRSAManager::onResponse expire time: [")
        + QString::number(ttlValue / 1000) + QStringLiteral("s] public key: [") + publicKeyValue
        + QStringLiteral("]"));
    resetExpireTimer();
    dealPendingRequest(true, QString());
}

void ZoAIRSAManager::resetExpireTimer()
{
    if (!expireTimer) {
        expireTimer = std::make_unique<QTimer>();
        expireTimer->setSingleShot(true);
        connect(expireTimer.get(), &QTimer::timeout, this, &ZoAIRSAManager::onExpireTimeout);
    }
    // The timer counts in int milliseconds; a longer lifetime (about 24.8 days and more) is
    // shortened to the longest interval it can hold.
    expireTimer->start(static_cast<int>(qMin<qint64>(ttlValue, INT_MAX)));
}

void ZoAIRSAManager::onExpireTimeout()
{
    // "is trigger", and "is disable" above: the log's own wording, which readers search for.
    ZOAI_LOG_INFO(QStringLiteral("ZoAIRSAManager::onExpireTimeout rsa expire timer is trigger"));
    // A fetch in flight is not disturbed: it sets the state when it ends.
    if (statusValue != 1)
        statusValue = 2;
}

void ZoAIRSAManager::dealPendingRequest(bool redo, const QString& message)
{
    ZOAI_LOG_INFO(
        QStringLiteral("ZoAIRSAManager::dealPendingRequest deal with pending request, size: [")
        + QString::number(pending.size()) + QStringLiteral("]") + QStringLiteral(", deal way: [")
        + (redo ? QStringLiteral("redo request") : QStringLiteral("make error"))
        + QStringLiteral("]"));
    statusValue = redo ? 0 : 2;
    if (pending.isEmpty())
        return;
    // Taken out before the emission: a released request that has to wait again is parked anew
    // while the signal runs, and must stay parked.
    QList<ZoAiChat::RequestInfo> released;
    released.swap(pending);
    emit sigPendingRequest(released, message, redo);
}

QString publicKeyBody(const QString& publicKey)
{
    QString pem = QString::fromUtf8(QByteArray::fromBase64(publicKey.toUtf8()));
    const QLatin1String boundaries[] = {
        QLatin1String("-----BEGIN PUBLIC KEY-----"),
        QLatin1String("-----END PUBLIC KEY-----"),
        QLatin1String("-----BEGIN RSA PUBLIC KEY-----"),
        QLatin1String("-----END RSA PUBLIC KEY-----"),
    };
    for (const QLatin1String& boundary : boundaries)
        pem.remove(boundary, Qt::CaseSensitive);
    return pem;
}
