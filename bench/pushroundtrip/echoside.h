#pragma once

// The limit a push connection can approach: a QWebSocketServer that echoes every binary message,
// on a thread of its own, and one QWebSocket client on the calling thread; loopback and TLS with
// the build's test certificate, as the push gateway has them.
#include "benchreceiver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>
#include <future>

class EchoServer : public QObject
{
public:
    QWebSocketServer* server = nullptr;

    quint16 listen(const QString& certDir)
    {
        server = new QWebSocketServer(QStringLiteral("echo"), QWebSocketServer::SecureMode, this);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QFile certFile(certDir + QStringLiteral("/server.pem"));
        QFile keyFile(certDir + QStringLiteral("/server.key"));
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return 0;
        tls.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
        tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(tls);
        QObject::connect(server, &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket* socket = server->nextPendingConnection()) {
                socket->setParent(this);
                QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                    [socket](const QByteArray& message) { socket->sendBinaryMessage(message); });
                QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return server->listen(QHostAddress::LocalHost, 0) ? server->serverPort() : 0;
    }
};

/// The echo server's thread and the client. The client trusts the default TLS configuration's
/// CAs, which must hold the build's test CA.
struct EchoSide
{
    QThread thread;
    EchoServer* echo = nullptr;
    QWebSocket client;
    BenchReceiver receiver;
    QByteArray message;

    bool setUp(int messageBytes, const QString& certDir)
    {
        message = QByteArray(messageBytes, 'e');
        thread.start();
        echo = new EchoServer;
        echo->moveToThread(&thread);
        std::promise<quint16> port;
        QMetaObject::invokeMethod(echo, [&] { port.set_value(echo->listen(certDir)); });
        const quint16 p = port.get_future().get();
        if (p == 0)
            return false;
        QObject::connect(&client, &QWebSocket::binaryMessageReceived, &receiver,
            &BenchReceiver::onBinaryMessage);
        client.open(QUrl(QStringLiteral("wss://127.0.0.1:%1/").arg(p)));
        QElapsedTimer clock;
        clock.start();
        while (client.state() != QAbstractSocket::ConnectedState && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The same transport setting as the plug-in's connection (no Nagle delay).
        const auto transports = client.findChildren<QAbstractSocket*>();
        for (QAbstractSocket* transport : transports)
            transport->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return client.state() == QAbstractSocket::ConnectedState;
    }

    ~EchoSide()
    {
        client.abort();
        if (echo)
            QMetaObject::invokeMethod(
                echo, [e = echo] { delete e; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};
