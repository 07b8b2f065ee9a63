/*
 * Adds the session cookie to a request after checking the target URL, the account's login state
 * and the session id, in that order. Each failed check returns before the request is touched.
 */
#include "host/zohostauthprovider.h"

#include "host/iaccount.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zodomainmgr.h"

#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkRequest>

ZoHostAuthProvider::ZoHostAuthProvider(const ZoAccountSdkProxy* sdk)
    : accountSdk(sdk)
{ }

ZoHostAuthProvider::~ZoHostAuthProvider() = default;

bool ZoHostAuthProvider::attachAuthCookiesToRequest(
    QNetworkRequest& request, const QString& method, const QUrl& url)
{
    Q_UNUSED(method);
    // The session cookie is the user's login: it goes to the service's own hosts and nowhere else.
    if (!accountSdk || !ZoDomainMgr::isOwnUrl(url))
        return false;
    const IAccount* account = accountSdk->getAccount();
    if (!account || !account->isLoggedIn())
        return false;
    const QString sid = account->sessionInfo().sessionId;
    if (sid.isEmpty())
        return false;

    QList<QNetworkCookie> cookies;
    const QVariant existing = request.header(QNetworkRequest::CookieHeader);
    if (existing.isValid()) {
        const auto old = existing.value<QList<QNetworkCookie>>();
        for (const QNetworkCookie& c : old) {
            // Setting the header replaces the whole list, so the other cookies are carried over.
            // An earlier session cookie is left out: "a=1; qel_sid=old" ends as "a=1;
            // qel_sid=new", not with two ids.
            if (c.name() != "qel_sid")
                cookies.append(c);
        }
    }
    cookies.append(QNetworkCookie(QByteArrayLiteral("qel_sid"), sid.toUtf8()));
    request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
    return true;
}
