#pragma once

#include <QtCore/QString>

class QNetworkRequest;
class QUrl;

// The user's login cookie ("qel_sid", or the cookies and headers of the account SDK's auth
// provider) on the client's HTTP requests. It is the user's session: it goes only where the
// deployment's base URL points.

/// Whether url stays on base: same scheme, host and port, and no user info of its own. An empty
/// or invalid base, or an invalid url, stays nowhere. Decides whether a request carries the
/// login cookie.
bool staysOnBase(const QString& base, const QUrl& url);

/// Attaches the login cookie to request, for url with the upper-case method. Intranet mode: the
/// session's "qel_sid" (empty without a session). Otherwise, with the account SDK: through its
/// auth provider when viaAuthProvider() answers true (logged with logName in front of the line),
/// else the current account's "qel_sid". Nothing without an application object, the account SDK,
/// its auth provider or an account. Any cookie header set before is replaced. Never logs the
/// cookie. viaAuthProvider is asked only once the account SDK is there: each caller keeps its
/// own first answer of usingVmosidEnabled().
void attachLoginCookie(QNetworkRequest& request, const QString& method, const QString& url,
    bool (*viaAuthProvider)(), const QString& logName);
