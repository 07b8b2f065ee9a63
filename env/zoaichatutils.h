#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkProxy>

// What the transports need to know about where they run: deployment switches, server domains, the
// signed-in user, the device, the proxy and the suite's cloud configuration. Answers come from
// the host's services; a missing service gives the empty or default answer. Engine (application)
// thread only.

/// The suite runs as an intranet deployment (the host's feature 0x40000); asked afresh at every
/// call, as the suite may switch it.
bool isIntranetMode();

/// The suite's "usingVmosidEnabled" setting (default true): the account SDK attaches the login
/// cookies. Read afresh; each user keeps its first answer.
bool usingVmosidEnabled();

/// The user switch "isCopilotApiBTest" of the group "zoaichatclient": the AI API runs against the
/// test deployment, with the test signing and key material. The first answer holds for the process.
bool isCopilotApiBTest();
/// The user switch "isCopilotTest": test signing and key material. The first answer holds for the
/// process.
bool isCopilotTest();
/// The user switch "isCopilotLoginBTest": push registration against the test login endpoint.
/// Read afresh; its one user keeps the first answer.
bool isCopilotLoginBTest();

/// The AI API base URL outside intranet mode: the test deployment's under the API test switch,
/// else the domain "aiapichatserverv5" (enableV5) or "aiapichatserver". May be empty.
QString apiServerUrl(bool enableV5);

/// The client cloud configuration (module 45946) as a map; empty when unavailable.
QVariantMap getCombData();

/// The CSRF token of the intranet login cookie when the switch "HeaderContainsCsrf" is on; empty
/// otherwise.
QString csrfToken();

/// The suite's global network proxy applies (account SDK switch "enableGlobalNetworkProxy").
bool isGlobalProxyEnabled();

/// "" for no proxy, "system" for any other: the proxy tag of usage events.
QString proxyTypeName(const QNetworkProxy& proxy);

/// This device's id ("UUID-" and an upper-case UUID), read from the per-user store or made and
/// stored there on first use; held for the process.
QString deviceId();

/// The signed-in user's id; empty when nobody is signed in.
QString currentUserId();
/// The signed-in user's session id; empty when nobody is signed in. A secret: never log it.
QString currentSessionId();

namespace ZoAiChatUtils {

/// The AI SDK cloud configuration (group 128, module 67952) as an object; empty when unavailable.
QJsonObject getAISdkCombData();

/// The proxy for url: none when the AI SDK configuration's "is_open_proxy" is false, else the
/// system's first proxy for the URL (none when it has none).
QNetworkProxy queryNetworkProxy(const QUrl& url);

} // namespace ZoAiChatUtils
