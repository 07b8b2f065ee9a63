#include "loopbackhttpserver.h"

#include <QtCore/QFile>
#include <QtNetwork/QSslSocket>

namespace httptest {

namespace {

constexpr int kMaxRequestBytes = 16 * 1024 * 1024;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QByteArray RawRequest::requestLine() const
{
    return head.left(head.indexOf("\r\n"));
}

QList<QByteArray> RawRequest::headerLines() const
{
    QList<QByteArray> lines = head.split('\n');
    lines.removeFirst();
    QList<QByteArray> result;
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            result.append(line);
    }
    return result;
}

QByteArray RawRequest::header(const char* name) const
{
    const QByteArray wanted = QByteArray(name).toLower() + ':';
    for (const QByteArray& line : headerLines())
        if (line.toLower().startsWith(wanted))
            return line.mid(wanted.size()).trimmed();
    return {};
}

bool RawRequest::hasHeader(const char* name) const
{
    const QByteArray wanted = QByteArray(name).toLower() + ':';
    for (const QByteArray& line : headerLines())
        if (line.toLower().startsWith(wanted))
            return true;
    return false;
}

RawReply RawReply::text(
    int status, const QByteArray& body, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Loopback\r\n";
    for (const auto& h : headers)
        head += h.first + ": " + h.second + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    RawReply reply;
    reply.pieces.append(Piece { head + body, false });
    return reply;
}

RawReply& RawReply::then(const QByteArray& bytes)
{
    pieces.append(Piece { bytes, false });
    return *this;
}

RawReply& RawReply::thenHeld(const QByteArray& bytes)
{
    pieces.append(Piece { bytes, true });
    return *this;
}

struct LoopbackHttpServer::Connection
{
    QTcpSocket* socket = nullptr;
    int number = 0;
    QByteArray buffer;
    RawReply reply;
    int next = 0;
    bool answering = false;
    bool waiting = false;
    bool gone = false;
};

LoopbackHttpServer::LoopbackHttpServer(const QString& certFile, const QString& keyFile)
    : tls(!certFile.isEmpty())
{
    if (tls) {
        certificate = QSslCertificate(readFile(certFile), QSsl::Pem);
        key = QSslKey(readFile(keyFile), QSsl::Ec, QSsl::Pem);
    }
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    for (Connection* c : qAsConst(all)) {
        if (!c->gone) {
            c->socket->disconnect(this);
            c->socket->abort();
            delete c->socket;
        }
        delete c;
    }
}

bool LoopbackHttpServer::start()
{
    if (tls && (certificate.isNull() || key.isNull()))
        return false;
    return listen(QHostAddress::LocalHost, 0);
}

QString LoopbackHttpServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(tls ? QLatin1String("https") : QLatin1String("http"))
        .arg(serverPort());
}

void LoopbackHttpServer::release()
{
    const QList<Connection*> now = open;
    for (Connection* c : now)
        if (c->waiting) {
            c->waiting = false;
            c->reply.pieces[c->next].held = false;
            play(c);
            // A request that came in meanwhile gets its answer now.
            onData(c);
        }
}

void LoopbackHttpServer::incomingConnection(qintptr handle)
{
    QTcpSocket* socket = tls ? new QSslSocket : new QTcpSocket;
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto* c = new Connection;
    c->socket = socket;
    c->number = ++connections;
    open.append(c);
    all.append(c);
    connect(socket, &QTcpSocket::readyRead, this, [this, c] { onData(c); });
    // The record stays until the server goes: a close may come from inside play().
    connect(socket, &QTcpSocket::disconnected, this, [this, c] {
        open.removeOne(c);
        c->gone = true;
        c->socket->deleteLater();
    });
    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        ssl->setLocalCertificate(certificate);
        ssl->setPrivateKey(key);
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->startServerEncryption();
    }
}

void LoopbackHttpServer::onData(Connection* c)
{
    if (c->gone)
        return;
    c->buffer += c->socket->readAll();
    // One request at a time per connection, as HTTP/1.1 clients send them without pipelining.
    while (!c->gone && !c->answering && c->buffer.size() <= kMaxRequestBytes) {
        const int end = c->buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        RawRequest request;
        request.head = c->buffer.left(end + 4);
        request.connection = c->number;
        const int length = request.header("Content-Length").toInt();
        if (c->buffer.size() < end + 4 + length)
            return;
        request.body = c->buffer.mid(end + 4, length);
        c->buffer.remove(0, end + 4 + length);
        requests.append(request);
        c->reply = responder ? responder(request) : RawReply::text(200, "ok");
        c->next = 0;
        c->answering = true;
        play(c);
    }
}

void LoopbackHttpServer::play(Connection* c)
{
    if (c->gone)
        return;
    while (c->next < c->reply.pieces.size()) {
        const RawReply::Piece& piece = c->reply.pieces[c->next];
        if (piece.held) {
            c->waiting = true;
            return;
        }
        c->socket->write(piece.bytes);
        ++c->next;
    }
    c->socket->flush();
    c->answering = false;
    if (c->reply.close)
        c->socket->disconnectFromHost();
}

} // namespace httptest
