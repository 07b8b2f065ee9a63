#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>
#include <functional>

namespace httptest {

/// One request exactly as its bytes arrived: the head up to and including the blank line, and
/// the body that its Content-Length announced.
struct RawRequest
{
    QByteArray head;
    QByteArray body;
    /// Which accepted connection carried it, counted from 1.
    int connection = 0;

    QByteArray requestLine() const;
    /// The header lines after the request line, in order, without their line ends.
    QList<QByteArray> headerLines() const;
    /// The value of the first field of that name (any case); empty when there is none.
    QByteArray header(const char* name) const;
    bool hasHeader(const char* name) const;
};

/// What the server answers to one request: pieces written in order; a held piece waits for
/// release(). With close set, the connection is closed after the last piece; otherwise it stays
/// open for the next request.
struct RawReply
{
    struct Piece
    {
        QByteArray bytes;
        bool held = false;
    };
    QList<Piece> pieces;
    bool close = false;

    /// A complete answer with a Content-Length, kept alive.
    static RawReply text(int status, const QByteArray& body,
        const QList<QPair<QByteArray, QByteArray>>& headers = {});
    RawReply& then(const QByteArray& bytes);
    RawReply& thenHeld(const QByteArray& bytes);
};

/// A loopback HTTP/1.1 server that keeps connections alive, over plain TCP or TLS (the build's
/// test certificate; no ALPN, so clients speak HTTP/1.1). It records every request's raw bytes,
/// for checks of what a client puts on the wire.
///
/// Thread: the thread that creates it, inside that thread's event loop (a test spins it while it
/// waits; a benchmark runs it on a thread of its own).
class LoopbackHttpServer : public QTcpServer
{
    Q_OBJECT
public:
    /// With certFile and keyFile empty the server speaks plain HTTP.
    explicit LoopbackHttpServer(const QString& certFile = {}, const QString& keyFile = {});
    ~LoopbackHttpServer() override;

    bool start();
    QString baseUrl() const;

    /// Chooses each answer; the default is 200 with the body "ok".
    std::function<RawReply(const RawRequest&)> responder;
    QList<RawRequest> requests;
    /// Connections accepted so far.
    int connections = 0;
    /// Lets every held piece go.
    void release();

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Connection;
    void onData(Connection* connection);
    void play(Connection* connection);

    bool tls = false;
    QSslCertificate certificate;
    QSslKey key;
    QList<Connection*> open;
    QList<Connection*> all;
};

} // namespace httptest
