#pragma once

#include "support/httprequesthead.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QThread>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>
#include <functional>
#include <memory>

namespace zoai::test {

/// The body of a reply, made as the connection drains: a reply of gigabytes, or one that never
/// ends, costs the server no more than one piece at a time.
class BodySource
{
public:
    virtual ~BodySource() = default;
    /// Up to about max more bytes; empty once the body is over.
    virtual QByteArray next(int max) = 0;
};

/// Exactly bytes.
std::unique_ptr<BodySource> bytesBody(QByteArray bytes);
/// pattern again and again, total bytes in all (-1: without end).
std::unique_ptr<BodySource> repeatedBody(QByteArray pattern, qint64 total);
enum class Packing {
    Gzip, ///< gzip (Content-Encoding: gzip)
    Zlib, ///< zlib-wrapped deflate (Content-Encoding: deflate)
    Brotli, ///< brotli (Content-Encoding: br); only where the test build has the encoder
};
/// inner's bytes compressed as they are asked for: a bomb of gigabytes is a few megabytes here.
std::unique_ptr<BodySource> packedBody(std::unique_ptr<BodySource> inner, Packing packing);
/// Whether packedBody can make Packing::Brotli in this build.
bool canPackBrotli();

/// One request as the server read it.
using HostileRequest = ParsedHttpRequest;

/// What the server sends: the head as it stands (status line, fields, the blank line), then the
/// body; the connection is closed after it.
struct HostileReply
{
    QByteArray head;
    std::function<std::unique_ptr<BodySource>()> body;
    /// After the head nothing more comes, and the connection stays open.
    bool stall = false;

    /// "HTTP/1.1 <status> X", the fields, "Connection: close" and the blank line.
    static QByteArray headOf(int status, const QList<QPair<QByteArray, QByteArray>>& fields);
};

/// A loopback HTTP/1.1 server that answers as badly as a test asks: endless or compressed
/// bodies, oversized heads, floods. Plain TCP or TLS (the build's test certificate), one request
/// per connection. It counts what it sent and which replies the client walked away from.
///
/// Thread: the thread that creates it, inside that thread's event loop.
class HostileReplyServer : public QTcpServer
{
    Q_OBJECT
public:
    /// With certFile and keyFile empty the server speaks plain HTTP.
    explicit HostileReplyServer(const QString& certFile = {}, const QString& keyFile = {});
    ~HostileReplyServer() override;

    /// Listens on a free port of address.
    bool start(const QHostAddress& address = QHostAddress::LocalHost);
    /// "https://<host>:<port>" (or http).
    QString baseUrl(const QString& host = QStringLiteral("127.0.0.1")) const;

    /// Chooses each reply; the default answers 404 with an empty body.
    std::function<HostileReply(const HostileRequest&)> responder;
    QList<HostileRequest> requests;
    int connections = 0;
    /// Replies whose connection the client closed before their body was over.
    int abandoned = 0;
    /// Body bytes handed to the sockets, over all replies.
    qint64 bodyBytesSent = 0;
    /// While set, replies wait for release() after their request has been read.
    bool holdReplies = false;
    void release();

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Connection;
    void onData(Connection* connection);
    void play(Connection* connection);
    void pump(Connection* connection);

    bool tls = false;
    QSslCertificate certificate;
    QSslKey key;
    QList<Connection*> open;
};

/// A HostileReplyServer on a thread of its own, as a remote server would be: the client's thread
/// spends nothing on making the replies, and a reply that is costly to make (a bomb packed as it
/// goes) does not hold the client's event loop. Every call waits for the server's thread.
class HostileServerThread
{
public:
    HostileServerThread(const QString& certFile, const QString& keyFile);
    ~HostileServerThread();
    HostileServerThread(const HostileServerThread&) = delete;
    HostileServerThread& operator=(const HostileServerThread&) = delete;

    bool isListening() const { return listening; }
    QString baseUrl(const QString& host = QStringLiteral("127.0.0.1")) const;

    /// Called on the server's thread.
    void setResponder(std::function<HostileReply(const HostileRequest&)> responder);
    void setHoldReplies(bool hold);
    void release();
    QList<HostileRequest> requests();
    void clearRequests();
    int abandoned();

private:
    void onServer(const std::function<void(HostileReplyServer&)>& fn);

    QThread thread;
    HostileReplyServer* server = nullptr;
    bool listening = false;
    QString scheme;
    quint16 port = 0;
};

} // namespace zoai::test
