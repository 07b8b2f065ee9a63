#include "scriptedhttpsserver.h"

#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>
#include <utility>

namespace httptest {

namespace {
constexpr int kMaxRequestBytes = 4 * 1024 * 1024;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

struct ScriptedHttpsServer::Connection
{
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    bool answered = false;
    ScriptedReply reply;
    int next = 0;
    int releasesSeen = 0;
    bool waiting = false;
};

ScriptedReply ScriptedReply::head(int status, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + " Scripted\r\n";
    for (const auto& h : headers)
        text += h.first + ": " + h.second + "\r\n";
    text += "Connection: close\r\n\r\n";
    ScriptedReply reply;
    reply.pieces.append(Piece { text, 0, false });
    return reply;
}

ScriptedReply ScriptedReply::json(
    int status, const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QList<QPair<QByteArray, QByteArray>> all = headers;
    all.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    ScriptedReply reply = head(status, all);
    if (!body.isEmpty())
        reply.then(body);
    return reply;
}

ScriptedReply& ScriptedReply::then(const QByteArray& bytes, int delayMs)
{
    pieces.append(Piece { bytes, delayMs, false });
    return *this;
}

ScriptedReply& ScriptedReply::thenHeld(const QByteArray& bytes)
{
    pieces.append(Piece { bytes, 0, true });
    return *this;
}

ScriptedHttpsServer::ScriptedHttpsServer(const QString& certFile, const QString& keyFile)
    : certificate(readFile(certFile), QSsl::Pem)
    , key(readFile(keyFile), QSsl::Ec, QSsl::Pem)
{ }

ScriptedHttpsServer::~ScriptedHttpsServer()
{
    // abort() emits disconnected() at once, and its handler deletes the connection: cut the
    // handlers off first, then end each connection here.
    const QList<Connection*> open = std::exchange(connections, {});
    for (Connection* c : open) {
        if (c->socket) {
            c->socket->disconnect(this);
            c->socket->abort();
            delete c->socket;
        }
        delete c;
    }
}

bool ScriptedHttpsServer::start()
{
    return !certificate.isNull() && !key.isNull() && listen(QHostAddress::LocalHost, 0);
}

QString ScriptedHttpsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

void ScriptedHttpsServer::release()
{
    ++releases;
    for (Connection* c : connections)
        if (c->waiting)
            play(c);
}

void ScriptedHttpsServer::incomingConnection(qintptr handle)
{
    ++acceptedConnections;
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    auto* connection = new Connection;
    connection->socket = socket;
    connection->releasesSeen = releases;
    connections.append(connection);
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone); // the client is not asked for a certificate
    connect(socket, &QSslSocket::readyRead, this, [this, connection] { onData(connection); });
    connect(socket, &QSslSocket::disconnected, this, [this, connection] {
        ++closedConnections;
        connections.removeOne(connection);
        if (connection->socket)
            connection->socket->deleteLater();
        delete connection;
    });
    socket->startServerEncryption();
}

void ScriptedHttpsServer::onData(Connection* c)
{
    c->buffer += c->socket->readAll();
    if (c->answered || c->buffer.size() > kMaxRequestBytes)
        return;
    ReceivedRequest request;
    if (!zoai::test::parseHttpRequest(c->buffer, request))
        return;
    c->answered = true;
    requests.append(request);
    c->reply = responder ? responder(request) : ScriptedReply::head(404);
    play(c);
}

void ScriptedHttpsServer::play(Connection* c)
{
    c->waiting = false;
    if (!c->socket)
        return;
    if (c->next >= c->reply.pieces.size()) {
        c->socket->disconnectFromHost();
        return;
    }
    const ScriptedReply::Piece& piece = c->reply.pieces[c->next];
    if (piece.held && c->releasesSeen == releases) {
        c->waiting = true;
        return;
    }
    if (piece.held)
        ++c->releasesSeen;
    if (piece.delayMs > 0) {
        const QByteArray bytes = piece.bytes;
        const QPointer<QSslSocket> socket = c->socket;
        ++c->next;
        QTimer::singleShot(piece.delayMs, this, [this, c, socket, bytes] {
            if (!socket || !connections.contains(c))
                return;
            socket->write(bytes);
            socket->flush();
            play(c);
        });
        return;
    }
    c->socket->write(piece.bytes);
    c->socket->flush();
    ++c->next;
    play(c);
}

} // namespace httptest
