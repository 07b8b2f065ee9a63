#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

/// What the connector endpoint answers: its code and the gateway URLs the push connection may use.
/// docs/push-gateway-protocol.md describes the answer.
struct ZoPushConnectorAnswer
{
    /// The largest answer that is read at all.
    static constexpr int kSizeLimit = 64 * 1024;

    /// The answer's "code"; -1 when it has none or the body is not a JSON object.
    int code = -1;
    /// The usable gateway URLs, in the answer's order.
    QStringList gateways;

    /// A successful answer that names at least one usable gateway.
    bool usable() const { return code == 0 && !gateways.isEmpty(); }

    /// Reads body, the answer to a request to connectorUrl. A body above kSizeLimit gives an
    /// answer that is not usable.
    static ZoPushConnectorAnswer parse(const QByteArray& body, const QUrl& connectorUrl);

    /// Whether url may be contacted by a connection registered with connectorUrl: TLS ("https",
    /// or "wss" for a gateway) with a host, or the same without TLS when both url and
    /// connectorUrl are loopback addresses.
    static bool allowedUrl(const QUrl& url, bool webSocket, const QUrl& connectorUrl);
};
