/*
 * Answers HTTPS requests through Qt's event loop, with no threads of its own. Each connection
 * gathers bytes until the request head is complete, records it, takes the next answer or the
 * fallback, and writes it after the delay. The certificate and key are loaded at construction, and
 * start() checks them before listening.
 */
#include "cannedtlsserver.h"

#include <QtCore/QFile>
#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>
#include <memory>

namespace {

// An unreadable file gives an empty array, hence a null certificate or key, and start() then
// returns false.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

CannedTlsServer::CannedTlsServer()
    : certificate(readFile(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem")), QSsl::Pem)
    , key(readFile(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key")), QSsl::Ec, QSsl::Pem)
    , fallback { response(503, "no canned answer left"), 0 }
{ }

bool CannedTlsServer::start()
{
    return !certificate.isNull() && !key.isNull() && listen(QHostAddress::LocalHost, 0);
}

QString CannedTlsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

QByteArray CannedTlsServer::response(int status, const QByteArray& body)
{
    return "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error")
        + "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\nConnection: close\r\n\r\n" + body;
}

void CannedTlsServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    struct Progress
    {
        QByteArray head;
        bool answered = false;
    };
    // Shared by the copies of the handler, so it lives as long as the connection.
    auto progress = std::make_shared<Progress>();
    connect(socket, &QSslSocket::readyRead, socket, [this, socket, progress] {
        const QByteArray bytes = socket->readAll();
        if (progress->answered)
            return;
        // The head may arrive in pieces, so the search runs over everything gathered so far.
        progress->head.append(bytes);
        const int end = progress->head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        progress->answered = true;
        received.append(progress->head.left(end));
        const Answer answer = answers.isEmpty() ? fallback : answers.takeFirst();
        // With the socket as context, the timer does not fire once the socket has been deleted.
        QTimer::singleShot(answer.delayMs, socket, [socket, answer] {
            socket->write(answer.response);
            socket->disconnectFromHost();
        });
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}
