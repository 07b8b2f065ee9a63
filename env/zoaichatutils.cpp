/*
 * Answers the client's questions about its surroundings: switches, server URL, signed-in user,
 * configuration and proxy. Host objects are tested for null, and a missing one gives an empty or
 * default answer instead of an error. Intranet mode decides where user and session ids come from:
 * the ZoSession there, the account SDK otherwise. Settings are looked up at each call, except for
 * two test switches that keep their first answer.
 */
#include "env/zoaichatutils.h"

#include "common/zoailog.h"
#include "host/iaccount.h"
#include "host/userinfo.h"
#include "host/vmolite.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocccommonsettings.h"
#include "host/zocmc.h"
#include "host/zocoreapplication.h"
#include "host/zodeployment.h"
#include "host/zodomainmgr.h"
#include "host/zofpccomb.h"
#include "host/zofpccombdata.h"
#include "host/zofpccombitem.h"
#include "host/zopluginssettings.h"
#include "host/zosession.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtNetwork/QNetworkProxyFactory>
#include <QtNetwork/QNetworkProxyQuery>

namespace {

constexpr int kAiSdkGroup = 128;
constexpr int kAiSdkModule = 67952;
constexpr int kClientModule = 45946;

ZoAccountSdkProxy* accountSdk()
{
    return ZoCoreApplication::getAccountSDK();
}

IAccount* currentAccount()
{
    ZoAccountSdkProxy* sdk = accountSdk();
    // Null without the SDK as well as without an account, so callers need a single test.
    return sdk ? sdk->getAccount(QString()) : nullptr;
}

// The intranet session's record of the signed-in user; an empty record without a session.
UserInfo sessionUserInfo()
{
    UserInfo info;
    if (ZoSession* session = ZoCoreApplication::currentSession())
        session->fillUserInfo(info);
    return info;
}

bool pluginSwitch(const QString& key)
{
    zort::ZoPluginsSettings settings(zort::ZoPluginsSettings::UserScope);
    settings.beginGroup(QStringLiteral("zoaichatclient"));
    // A switch that was never set counts as off.
    const bool on = settings.value(key, false).toBool();
    settings.endGroup();
    return on;
}

} // namespace

// Asks the settings at each call; a caller that needs one steady answer has to keep the first one
// itself.
bool usingVmosidEnabled()
{
    ZoCCCommonSettings settings(false);
    return settings.value(QStringLiteral("usingVmosidEnabled"), true, false).toBool();
}

bool isCopilotApiBTest()
{
    // Kept from the first call, so the API endpoint cannot change sides in a running process;
    // flipping the switch needs a restart.
    static const bool on = pluginSwitch(QStringLiteral("isCopilotApiBTest"));
    return on;
}

bool isCopilotTest()
{
    static const bool on = pluginSwitch(QStringLiteral("isCopilotTest"));
    return on;
}

bool isCopilotLoginBTest()
{
    // Not kept, unlike the two switches above: the setting is asked again at each call.
    return pluginSwitch(QStringLiteral("isCopilotLoginBTest"));
}

QString apiServerUrl(bool enableV5)
{
    // The test switch wins over enableV5 and needs no domain manager.
    if (isCopilotApiBTest())
        return ZoDeployment::testApiEndpoint();
    ZoDomainMgr* domains = ZoCoreApplication::getDomainMgr();
    // The empty URL also keeps the login cookie back, since staysOnBase() refuses an empty base.
    if (!domains)
        return QString();
    return domains->getDomainUrl(
        enableV5 ? QStringLiteral("aiapichatserverv5") : QStringLiteral("aiapichatserver"));
}

bool isIntranetMode()
{
    constexpr int kIntranetFeature = 0x40000;
    return vmolite::isSupported(kIntranetFeature);
}

namespace {

// The client configuration is read on every send and answer; its line is written when the text
// differs from the one logged last, so the log shows each configuration once.
void logCombDataChange(const QString& text)
{
    static QMutex mutex;
    static QString logged;
    // Needed beside the text: logged starts out empty, so without this flag an empty first
    // configuration would never be logged.
    static bool any = false;
    {
        // The lock covers only the comparison and the update. It is released before the line is
        // written, so slow logging does not hold up other threads.
        QMutexLocker lock(&mutex);
        if (any && logged == text)
            return;
        any = true;
        logged = text;
    }
    ZOAI_LOG_INFO(QStringLiteral("getCombData ") + text);
}

} // namespace

QVariantMap getCombData()
{
    ZoFpccomb* comb = ZoFpccomb::getInstance();
    if (!comb)
        return {};
    const QSharedPointer<ZoFpccombData> data = comb->getData(kClientModule);
    if (!data || data->children.isEmpty() || !data->children.first())
        return {};
    const QString text = data->children.first()->jsonText();
    // Logged before parsing, so that text which is not valid JSON shows up too.
    logCombDataChange(text);
    // Invalid JSON, or a top level that is not an object, becomes an empty map. Callers then see
    // the same as for a missing configuration, and cloudConfigCount() returns its fallback.
    return QJsonDocument::fromJson(text.toUtf8()).toVariant().toMap();
}

QString csrfToken()
{
    // Both must hold, the feature and intranet mode, because the token is cut from the cookie of
    // the intranet session.
    if (!zort::zocmc::support(QStringLiteral("HeaderContainsCsrf")) || !isIntranetMode())
        return QString();
    ZoSession* session = ZoCoreApplication::currentSession();
    if (!session)
        return QString();
    UserInfo info;
    session->fillUserInfo(info);
    ZoDomainMgr* domains = ZoCoreApplication::getDomainMgr();
    if (!domains)
        return QString();
    return domains->parseKeyFromCookie(info.cookie, QStringLiteral("csrf="));
}

bool isGlobalProxyEnabled()
{
    ZoAccountSdkProxy* sdk = accountSdk();
    // Without the account SDK the global proxy counts as off.
    return sdk && sdk->isEnable(QStringLiteral("enableGlobalNetworkProxy"));
}

QString proxyTypeName(const QNetworkProxy& proxy)
{
    // Any type but NoProxy gives "system", DefaultProxy included, so the result is one of the two
    // values UsageRecord::proxy_type allows.
    return proxy.type() == QNetworkProxy::NoProxy ? QString() : QStringLiteral("system");
}

QString currentUserId()
{
    // Intranet mode does not fall back to the account: without a session the id is empty.
    if (isIntranetMode())
        return sessionUserInfo().userId;
    IAccount* account = currentAccount();
    return account ? account->userId() : QString();
}

QString currentSessionId()
{
    // The result is the same session id that attachLoginCookie() sends as "qel_sid" when it does
    // not use the auth provider, so it must stay out of the logs.
    if (isIntranetMode())
        return sessionUserInfo().sessionId;
    IAccount* account = currentAccount();
    return account ? account->sessionInfo().sessionId : QString();
}

namespace ZoAiChatUtils {

QJsonObject getAISdkCombData()
{
    QJsonObject result;
    ZoFpccomb* comb = ZoFpccomb::getInstance();
    if (!comb)
        return result;
    // Unlike getCombData(), this looks the record up by group and module and takes its value as
    // JSON that is already parsed.
    const QSharedPointer<ZoFpccombData> data = comb->getData(kAiSdkGroup, kAiSdkModule);
    if (!data) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatUtils::getAISdkCombData moduleGroup is null"));
        return result;
    }
    if (data->children.isEmpty() || !data->children.first()) {
        ZOAI_LOG_WARNING(QStringLiteral(
            "ZoAiChatUtils::getAISdkCombData children isEmpty || children[0] is null"));
        return result;
    }
    // toObject() gives an empty object for a value of another kind, so callers need not tell that
    // case from a missing record.
    return data->children.first()->jsonValue().toObject();
}

QNetworkProxy queryNetworkProxy(const QUrl& url)
{
    // The type is named because a default-constructed QNetworkProxy means DefaultProxy, which
    // defers to the application's proxy and does not force a direct connection.
    const QNetworkProxy none(QNetworkProxy::NoProxy);
    // A missing or non-boolean member counts as on.
    const bool openProxy = getAISdkCombData().value(QStringLiteral("is_open_proxy")).toBool(true);
    if (!openProxy) {
        ZOAI_LOG_INFO(QStringLiteral("ZoAiChatUtils::queryNetworkProxy isOpenProxy is false"));
        return none;
    }
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(
        QNetworkProxyQuery(url, QNetworkProxyQuery::UrlRequest));
    // The system may offer several proxies in order of preference. Only the first is used, and an
    // empty list means a direct connection.
    return proxies.isEmpty() ? none : proxies.first();
}

} // namespace ZoAiChatUtils
