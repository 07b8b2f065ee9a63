#include "security/zoairsamanager.h"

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

} // namespace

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
    QNetworkReply* reply = network.get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReplyFinished(reply); });
}

void ZoAIRSAManager::onReplyFinished(QNetworkReply* reply)
{
    // Scheduled first: what follows may release requests whose handling ends the engine, and this
    // manager with it.
    reply->deleteLater();
    const QByteArray body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError) {
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const auto describe = [&](const QString& data) {
            return QStringLiteral("status: [%1], err: [%2: %3], data: [%4]")
                .arg(status.isValid() ? status.toString() : QString(),
                    QString::number(static_cast<int>(reply->error())), reply->errorString(), data);
        };
        const QString message = describe(QString::fromUtf8(body));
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
