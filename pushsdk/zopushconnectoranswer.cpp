/*
 * Turns the connector's JSON body into a code and the gateway URLs that pass allowedUrl(), the
 * rule that start() also applies to the connector's own URL. A body that is too large or not a
 * JSON object yields no URLs.
 */
#include "zopushconnectoranswer.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QHostAddress>

namespace {

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

ZoPushConnectorAnswer ZoPushConnectorAnswer::parse(const QByteArray& body, const QUrl& connectorUrl)
{
    ZoPushConnectorAnswer answer;
    if (body.size() > kSizeLimit)
        return answer;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return answer;
    const QJsonObject root = document.object();
    // A missing or non-numeric code becomes -1.
    answer.code = root.value(QLatin1String("code")).toInt(-1);
    const QJsonObject data = root.value(QLatin1String("data")).toObject();
    for (const QJsonValue entry : data.value(QLatin1String("gateways")).toArray()) {
        // An entry that is not a string gives an empty, invalid URL and is skipped.
        const QUrl url(entry.toString(), QUrl::StrictMode);
        if (url.isValid() && allowedUrl(url, true, connectorUrl))
            answer.gateways.append(url.toString());
    }
    return answer;
}

bool ZoPushConnectorAnswer::allowedUrl(const QUrl& url, bool webSocket, const QUrl& connectorUrl)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String(webSocket ? "wss" : "https"))
        return !url.host().isEmpty();
    // Without TLS only between loopback addresses: the connector and the gateway both.
    if (scheme == QLatin1String(webSocket ? "ws" : "http"))
        return isLoopbackHost(url.host()) && isLoopbackHost(connectorUrl.host());
    return false;
}
