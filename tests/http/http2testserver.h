#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>

namespace httptest {

/// One HTTP/2 request as the server decoded it.
struct Http2Request
{
    /// Every field in order, pseudo-header fields (":method", ":path", ...) first.
    QList<QPair<QByteArray, QByteArray>> fields;
    QByteArray body;
    int connection = 0;

    QByteArray field(const char* name) const;
    bool hasField(const char* name) const;
};

/// A loopback HTTPS server that offers only HTTP/2 (ALPN "h2"), built on nghttp2 and the build's
/// test certificate. Every request is answered 200 with a JSON body; the second half of that body
/// waits for release() when holdRest is set. Thread: the thread that creates it, inside that
/// thread's event loop.
class Http2TestServer : public QTcpServer
{
    Q_OBJECT
public:
    Http2TestServer(const QString& certFile, const QString& keyFile);
    ~Http2TestServer() override;

    bool start();
    QString baseUrl() const;

    QByteArray firstHalf = R"({"half":)";
    QByteArray secondHalf = R"("two"})";
    bool holdRest = false;
    void release();

    QList<Http2Request> requests;
    int connections = 0;
    /// What ALPN chose on each connection.
    QList<QByteArray> protocols;

    struct Connection;

protected:
    void incomingConnection(qintptr handle) override;

private:
    QSslCertificate certificate;
    QSslKey key;
    QList<Connection*> all;
};

} // namespace httptest
