#include "support/hostilereplyserver.h"

#include <QtCore/QFile>
#include <QtNetwork/QSslSocket>
#include <zlib.h>
#ifdef ZOAI_TEST_HAVE_BROTLI
#include <brotli/encode.h>
#endif

namespace zoai::test {

namespace {

// Bytes a connection may have waiting in its socket before the body is asked for more.
constexpr qint64 kLowWater = qint64(256) * 1024;
constexpr int kPiece = 64 * 1024;

class Bytes : public BodySource
{
public:
    explicit Bytes(QByteArray bytes)
        : rest(std::move(bytes))
    { }
    QByteArray next(int max) override
    {
        QByteArray piece = rest.left(max);
        rest.remove(0, piece.size());
        return piece;
    }

private:
    QByteArray rest;
};

class Repeated : public BodySource
{
public:
    Repeated(QByteArray pattern, qint64 total)
        : pattern(std::move(pattern))
        , left(total)
    { }
    QByteArray next(int max) override
    {
        if (left == 0 || pattern.isEmpty())
            return QByteArray();
        if (block.size() < max) {
            block.clear();
            while (block.size() < max)
                block += pattern;
        }
        // Whole patterns, so that a line pattern stays a line.
        qint64 n = block.size() - block.size() % pattern.size();
        if (left > 0)
            n = qMin(n, left);
        if (left > 0)
            left -= n;
        return block.left(int(n));
    }

private:
    QByteArray pattern;
    QByteArray block;
    qint64 left;
};

// Compresses what the inner body gives as it is asked for. The input is pulled in large steps:
// a megabyte of zeros packs into about a kilobyte.
class Packed : public BodySource
{
public:
    Packed(std::unique_ptr<BodySource> inner, Packing packing)
        : inner(std::move(inner))
    {
        deflateInit2(
            &z, 9, Z_DEFLATED, packing == Packing::Gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY);
    }
    ~Packed() override { deflateEnd(&z); }
    QByteArray next(int max) override
    {
        QByteArray out;
        if (ended)
            return out;
        out.resize(max);
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = uInt(max);
        // Zeros pack a thousandfold, and zlib keeps what it packed until a block is full: after a
        // few megabytes of input without output, a flush makes it give out what it has.
        int pulls = 0;
        while (z.avail_out == uInt(max)) {
            if (z.avail_in == 0 && !innerEnded) {
                input = inner->next(1024 * 1024);
                innerEnded = input.isEmpty();
                z.next_in = reinterpret_cast<Bytef*>(input.data());
                z.avail_in = uInt(input.size());
                ++pulls;
            }
            const int flush = innerEnded ? Z_FINISH : (pulls >= 8 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_END) {
                ended = true;
                break;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                break;
        }
        out.resize(max - int(z.avail_out));
        return out;
    }

private:
    std::unique_ptr<BodySource> inner;
    z_stream z {};
    QByteArray input;
    bool innerEnded = false;
    bool ended = false;
};

#ifdef ZOAI_TEST_HAVE_BROTLI
class Brotli : public BodySource
{
public:
    explicit Brotli(std::unique_ptr<BodySource> inner)
        : inner(std::move(inner))
        , state(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr))
    {
        BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    }
    ~Brotli() override { BrotliEncoderDestroyInstance(state); }
    QByteArray next(int max) override
    {
        QByteArray out;
        while (out.isEmpty() && !BrotliEncoderIsFinished(state)) {
            if (available == 0 && !innerEnded) {
                input = inner->next(1024 * 1024);
                innerEnded = input.isEmpty();
                at = reinterpret_cast<const uint8_t*>(input.constData());
                available = size_t(input.size());
            }
            out.resize(max);
            auto* to = reinterpret_cast<uint8_t*>(out.data());
            size_t room = size_t(max);
            BrotliEncoderCompressStream(state,
                innerEnded ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &available, &at,
                &room, &to, nullptr);
            out.resize(max - int(room));
        }
        return out;
    }

private:
    std::unique_ptr<BodySource> inner;
    BrotliEncoderState* state;
    QByteArray input;
    const uint8_t* at = nullptr;
    size_t available = 0;
    bool innerEnded = false;
};
#endif

} // namespace

std::unique_ptr<BodySource> bytesBody(QByteArray bytes)
{
    return std::make_unique<Bytes>(std::move(bytes));
}

std::unique_ptr<BodySource> repeatedBody(QByteArray pattern, qint64 total)
{
    return std::make_unique<Repeated>(std::move(pattern), total);
}

std::unique_ptr<BodySource> packedBody(std::unique_ptr<BodySource> inner, Packing packing)
{
#ifdef ZOAI_TEST_HAVE_BROTLI
    if (packing == Packing::Brotli)
        return std::make_unique<Brotli>(std::move(inner));
#endif
    return std::make_unique<Packed>(std::move(inner), packing);
}

bool canPackBrotli()
{
#ifdef ZOAI_TEST_HAVE_BROTLI
    return true;
#else
    return false;
#endif
}

QByteArray HostileReply::headOf(int status, const QList<QPair<QByteArray, QByteArray>>& fields)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
    for (const auto& field : fields)
        head += field.first + ": " + field.second + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

struct HostileReplyServer::Connection
{
    QTcpSocket* socket = nullptr;
    QByteArray in;
    bool read = false;
    bool replying = false;
    bool over = false;
    HostileReply reply;
    std::unique_ptr<BodySource> body;
};

HostileReplyServer::HostileReplyServer(const QString& certFile, const QString& keyFile)
{
    if (certFile.isEmpty())
        return;
    tls = true;
    QFile cert(certFile);
    if (cert.open(QIODevice::ReadOnly))
        certificate = QSslCertificate(cert.readAll());
    QFile keyIn(keyFile);
    if (keyIn.open(QIODevice::ReadOnly))
        key = QSslKey(keyIn.readAll(), QSsl::Ec, QSsl::Pem);
}

HostileReplyServer::~HostileReplyServer()
{
    close();
    const QList<Connection*> left = open;
    open.clear();
    for (Connection* connection : left) {
        connection->socket->disconnect(this);
        delete connection->socket;
        delete connection;
    }
}

bool HostileReplyServer::start(const QHostAddress& address)
{
    return listen(address, 0);
}

QString HostileReplyServer::baseUrl(const QString& host) const
{
    return QStringLiteral("%1://%2:%3")
        .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), host,
            QString::number(serverPort()));
}

void HostileReplyServer::incomingConnection(qintptr handle)
{
    ++connections;
    auto* connection = new Connection;
    QTcpSocket* socket = nullptr;
    if (tls) {
        auto* secure = new QSslSocket(this);
        secure->setLocalCertificate(certificate);
        secure->setPrivateKey(key);
        secure->setPeerVerifyMode(QSslSocket::VerifyNone);
        socket = secure;
        connect(secure, &QSslSocket::encryptedBytesWritten, this, [this, connection] {
            if (connection->replying)
                pump(connection);
        });
        secure->setSocketDescriptor(handle);
        secure->startServerEncryption();
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(handle);
    }
    connection->socket = socket;
    open.append(connection);
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] { onData(connection); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, connection] {
        if (connection->replying)
            pump(connection);
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, connection] {
        if (connection->replying && !connection->over)
            ++abandoned;
        connection->replying = false;
        open.removeAll(connection);
        connection->socket->deleteLater();
        delete connection;
    });
}

void HostileReplyServer::onData(Connection* connection)
{
    if (connection->read) {
        connection->socket->readAll();
        return;
    }
    connection->in += connection->socket->readAll();
    HostileRequest request;
    if (!parseHttpRequest(connection->in, request))
        return;
    connection->read = true;
    requests.append(request);
    connection->reply = responder
        ? responder(request)
        : HostileReply { HostileReply::headOf(404, { { "Content-Length", "0" } }), {} };
    if (!holdReplies)
        play(connection);
}

void HostileReplyServer::release()
{
    holdReplies = false;
    const QList<Connection*> waiting = open;
    for (Connection* connection : waiting)
        if (connection->read && !connection->replying)
            play(connection);
}

void HostileReplyServer::play(Connection* connection)
{
    connection->replying = true;
    connection->body = connection->reply.body ? connection->reply.body() : nullptr;
    connection->socket->write(connection->reply.head);
    pump(connection);
}

void HostileReplyServer::pump(Connection* connection)
{
    if (connection->reply.stall)
        return;
    QTcpSocket* socket = connection->socket;
    const auto waiting = [socket] {
        qint64 n = socket->bytesToWrite();
        if (auto* secure = qobject_cast<QSslSocket*>(socket))
            n += secure->encryptedBytesToWrite();
        return n;
    };
    // A few pieces per turn: a body that packs a thousandfold costs the server real time, and
    // the client on the same event loop must get its turns; the next bytesWritten goes on.
    for (int pieces = 0; pieces < 4 && !connection->over && waiting() < kLowWater; ++pieces) {
        const QByteArray piece = connection->body ? connection->body->next(kPiece) : QByteArray();
        if (piece.isEmpty()) {
            connection->over = true;
            socket->disconnectFromHost();
            return;
        }
        bodyBytesSent += piece.size();
        socket->write(piece);
    }
}

HostileServerThread::HostileServerThread(const QString& certFile, const QString& keyFile)
{
    thread.start();
    server = new HostileReplyServer(certFile, keyFile);
    server->moveToThread(&thread);
    onServer([this](HostileReplyServer& s) {
        listening = s.start();
        scheme = s.baseUrl().section(QLatin1Char(':'), 0, 0);
        port = s.serverPort();
    });
}

HostileServerThread::~HostileServerThread()
{
    QMetaObject::invokeMethod(
        server, [this] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

QString HostileServerThread::baseUrl(const QString& host) const
{
    return QStringLiteral("%1://%2:%3").arg(scheme, host, QString::number(port));
}

void HostileServerThread::onServer(const std::function<void(HostileReplyServer&)>& fn)
{
    QMetaObject::invokeMethod(
        server, [this, &fn] { fn(*server); }, Qt::BlockingQueuedConnection);
}

void HostileServerThread::setResponder(std::function<HostileReply(const HostileRequest&)> responder)
{
    onServer([&responder](HostileReplyServer& s) { s.responder = std::move(responder); });
}

void HostileServerThread::setHoldReplies(bool hold)
{
    onServer([hold](HostileReplyServer& s) { s.holdReplies = hold; });
}

void HostileServerThread::release()
{
    onServer([](HostileReplyServer& s) { s.release(); });
}

QList<HostileRequest> HostileServerThread::requests()
{
    QList<HostileRequest> copy;
    onServer([&copy](HostileReplyServer& s) { copy = s.requests; });
    return copy;
}

void HostileServerThread::clearRequests()
{
    onServer([](HostileReplyServer& s) { s.requests.clear(); });
}

int HostileServerThread::abandoned()
{
    int n = 0;
    onServer([&n](HostileReplyServer& s) { n = s.abandoned; });
    return n;
}

} // namespace zoai::test
