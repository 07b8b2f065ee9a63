#pragma once

#include "support/httprequesthead.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>
#include <functional>

class QSslSocket;

namespace httptest {

/// One request as the server read it.
using ReceivedRequest = zoai::test::ParsedHttpRequest;

/// What the server sends back: pieces written one after the other. A piece may wait a while, or
/// wait until the test calls release(), before it goes out; after the last piece the connection
/// is closed (the replies say "Connection: close" and carry no length, so the close ends them).
struct ScriptedReply
{
    struct Piece
    {
        QByteArray bytes;
        int delayMs = 0;
        bool held = false; ///< wait for release() first
    };
    QList<Piece> pieces;

    /// A status line and headers; "Connection: close" is added.
    static ScriptedReply head(int status, const QList<QPair<QByteArray, QByteArray>>& headers = {});
    /// head() followed by body in one piece.
    static ScriptedReply json(int status, const QByteArray& body,
        const QList<QPair<QByteArray, QByteArray>>& headers = {});
    ScriptedReply& then(const QByteArray& bytes, int delayMs = 0);
    ScriptedReply& thenHeld(const QByteArray& bytes);
};

/// A small HTTPS server on 127.0.0.1 for the client's HTTP road: real TLS with the build's test
/// certificate, one request per connection, answered by a script the test chooses per request.
/// Runs on the thread that owns it, inside that thread's event loop (the tests spin it while they
/// wait).
class ScriptedHttpsServer : public QTcpServer
{
    Q_OBJECT
public:
    ScriptedHttpsServer(const QString& certFile, const QString& keyFile);
    ~ScriptedHttpsServer() override;

    bool start();
    QString baseUrl() const;

    /// Chooses the reply for each request; the default answers 404 with an empty body.
    std::function<ScriptedReply(const ReceivedRequest&)> responder;
    /// Every request read so far, in order.
    QList<ReceivedRequest> requests;
    /// Lets every held piece go.
    void release();
    /// Connections closed after their reply, or by the client.
    int closedConnections = 0;
    /// TCP connections accepted, whether or not a request followed.
    int acceptedConnections = 0;

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Connection;
    void onData(Connection* connection);
    void play(Connection* connection);

    QSslCertificate certificate;
    QSslKey key;
    QList<Connection*> connections;
    int releases = 0;
};

} // namespace httptest
