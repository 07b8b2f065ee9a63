#pragma once

#include "http/zocurlreply.h"

#include <QtCore/QPair>
#include <QtCore/QVector>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>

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
/// Content-Type for a POST). With curl that decoding takes gzip and deflate only, as Qt's does:
/// a reply in another coding, or in more than one, fails with ProtocolFailure before any of it is
/// read (curl would decode brotli and zstd too; Qt hands them over undecoded). The engine names
/// its own Accept-Encoding and decodes in bounded pieces itself, so neither transport decodes its
/// answers. No "Expect: 100-continue" is sent. HTTPS checks the server's certificate and host
/// name against the system's authorities and the request's CA certificates (the host's CA file
/// among them); the proxy is the manager's (or its factory's) at the time of the request, on
/// both transports, whatever the manager is set to before the request starts.
/// Requests that use what only Qt's transport does (other operations, redirects followed, a
/// cache, client certificates, a transfer time-out, a plain-HTTP proxy, ...) go to Qt's
/// transport. Only http and https URLs are served: any other scheme (file:, ftp:, data:, ...)
/// fails with ProtocolUnknownError before anything is read or sent, on both transports.
///
/// Qt's transport reads the manager's proxy only when a request starts, a turn of the event loop
/// after it was made; a request handed to it therefore goes through an inner Qt manager that
/// holds the proxy chosen for it (one per proxy, a child of this one), so that a proxy set for
/// the next request cannot reach one made before. Such a reply's manager() is still this manager,
/// and its authentication signals come from this manager. A manager with a cache, or with strict
/// transport security on, and a request that asks for automatic cookies, keep Qt's own handling
/// on this manager instead, since that state is this manager's.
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
    /// The proxy Qt's transport would take for url at this moment.
    QNetworkProxy proxyFor(const QUrl& url);
    /// Hands request to Qt's transport with the proxy chosen for it now.
    QNetworkReply* createForQt(
        Operation operation, const QNetworkRequest& request, QIODevice* outgoingData);
    ZoCurlMulti* curl();

    /// Created on the first request that curl serves; a child of this manager.
    ZoCurlMulti* multi = nullptr;
    class QtTransport;
    /// Qt's transport, one manager per proxy it was handed; children of this manager.
    QVector<QPair<QNetworkProxy, QtTransport*>> qtTransports;
};
