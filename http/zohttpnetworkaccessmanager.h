#pragma once

#include "http/zocurlreply.h"

#include <QtCore/QPair>
#include <QtCore/QVector>
#include <QtNetwork/QNetworkAccessManager>

class ZoCurlMulti;

/// The engine's network access manager: a QNetworkAccessManager whose HTTP and HTTPS GET and POST
/// requests are served by libcurl (ZoCurlReply) on this thread's event loop, unless the host's
/// setting chooses Qt's own transport (ZoHostHttp). libcurl writes the head and a small body in
/// one segment with TCP_NODELAY, so a POST never waits for the server's delayed ACK; it keeps
/// connections alive for reuse and speaks HTTP/2 where the server offers it over TLS.
///
/// What the service sees stays as with Qt's transport: the request line, every header the caller
/// set (byte for byte, in order), the body, and the headers Qt adds itself (Host, Connection,
/// Accept-Encoding with transparent decoding, Accept-Language, User-Agent, a default
/// Content-Type for a POST). No "Expect: 100-continue" is sent. HTTPS checks the server's
/// certificate and host name against the system's authorities and the request's CA certificates
/// (the host's CA file among them); the proxy is the manager's (or its factory's) at the time of
/// the request. Requests that use what only Qt's transport does (other operations or schemes,
/// redirects followed, a cache, client certificates, a transfer time-out, a plain-HTTP proxy, ...)
/// go to Qt's transport.
///
/// For both transports: a header field whose name or value holds a line break or a NUL (or whose
/// name holds a colon) is never sent, the request fails with ProtocolInvalidOperationError
/// instead; and the cookie jar neither replaces the Cookie header a request carries nor stores
/// the cookies an answer sets, unless the request asks for it (CookieLoadControlAttribute,
/// CookieSaveControlAttribute).
///
/// Thread: the thread it lives on, for every call, as with any QNetworkAccessManager.
class ZoHttpNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    /// A request's header fields in the order it set them.
    using Fields = QVector<QPair<QByteArray, QByteArray>>;

    explicit ZoHttpNetworkAccessManager(QObject* parent = nullptr);
    ~ZoHttpNetworkAccessManager() override;

protected:
    QNetworkReply* createRequest(
        Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    /// Fills setup for curl; false when the request needs Qt's transport. Reads outgoingData only
    /// when it returns true.
    bool prepare(Operation operation, const QNetworkRequest& request, Fields fields,
        QIODevice* outgoingData, ZoCurlReply::Setup& setup);
    bool chooseProxy(const QUrl& url, ZoCurlReply::Setup& setup);
    ZoCurlMulti* curl();

    /// Created on the first request that curl serves; a child of this manager.
    ZoCurlMulti* multi = nullptr;
};
