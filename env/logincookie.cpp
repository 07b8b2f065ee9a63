/*
 * Tells whether a URL belongs to the deployment's base and puts the login cookie on a request. The
 * cookie comes from one of three sources: the intranet session, the current account or the account
 * SDK's auth provider. Attaching does not compare the URL with a base; staysOnBase is a separate
 * test for callers to make beforehand.
 */
#include "env/logincookie.h"

#include "common/zoailog.h"
#include "env/zoaichatutils.h"
#include "host/iaccount.h"
#include "host/iauthprovider.h"
#include "host/userinfo.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocoreapplication.h"
#include "host/zosession.h"

#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkRequest>

namespace {

void setSidCookie(QNetworkRequest& request, const QString& sessionId)
{
    // CookieHeader expects a QList<QNetworkCookie> inside the variant, even for a single cookie.
    const QList<QNetworkCookie> cookies { QNetworkCookie(
        QByteArrayLiteral("qel_sid"), sessionId.toUtf8()) };
    request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
}

} // namespace

bool staysOnBase(const QString& base, const QUrl& url)
{
    if (base.isEmpty())
        return false;
    const QUrl origin(base, QUrl::TolerantMode);
    // port() is -1 when a URL names none, so an explicit 443 on one side only counts as a
    // different port.
    return origin.isValid() && url.isValid() && origin.scheme() == url.scheme()
        && origin.host() == url.host() && origin.port() == url.port() && url.userInfo().isEmpty();
}

void attachLoginCookie(QNetworkRequest& request, const QString& method, const QString& url,
    bool (*viaAuthProvider)(), const QString& logName)
{
    if (!QCoreApplication::instance())
        return;
    if (isIntranetMode()) {
        UserInfo info;
        if (ZoSession* session = ZoCoreApplication::currentSession())
            session->fillUserInfo(info);
        setSidCookie(request, info.sessionId);
        return;
    }
    ZoAccountSdkProxy* sdk = ZoCoreApplication::getAccountSDK();
    if (!sdk)
        return;
    if (!viaAuthProvider()) {
        if (IAccount* account = sdk->getAccount(QString()))
            setSidCookie(request, account->sessionInfo().sessionId);
        return;
    }
    IAuthProvider* provider = sdk->getAuthProvider();
    if (!provider)
        return;
    const bool done
        = provider->attachAuthCookiesToRequest(request, method, QUrl(url, QUrl::TolerantMode));
    // One arg() call fills all three places in a single pass; chained calls would take the "%2" of
    // a "%2F" in the url for a placeholder.
    ZOAI_LOG_INFO(logName + QLatin1Char(' ')
        + QStringLiteral("attachAuthCookiesToRequest method : %1, url: %2, bRet: %3")
              .arg(method, url, done ? QStringLiteral("1") : QStringLiteral("0")));
}
