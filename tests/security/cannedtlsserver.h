#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>

/// A loopback HTTPS server with canned answers, for the key manager's fetches: it completes a real
/// TLS handshake with the build's test certificate, reads a request up to its blank line, keeps
/// that head for the test to look at, and answers with the next canned response (after its delay),
/// then closes the connection. Requests that find no canned response left get the fallback one.
/// Application thread only.
class CannedTlsServer : public QTcpServer
{
public:
    struct Answer
    {
        QByteArray response; ///< the complete HTTP/1.1 response
        int delayMs = 0;
    };

    CannedTlsServer();

    /// Listens on 127.0.0.1 at a free port; false when the certificate is missing.
    bool start();
    QString baseUrl() const;

    void enqueue(const Answer& answer) { answers.append(answer); }
    void setFallback(const Answer& answer) { fallback = answer; }
    /// The request heads received so far, in arrival order.
    const QList<QByteArray>& heads() const { return received; }

    /// A response with the status line for status and body, closing the connection.
    static QByteArray response(int status, const QByteArray& body);
    /// A 200 response holding a key-service answer with the given data object text.
    static QByteArray keyResponse(const QByteArray& json) { return response(200, json); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    QSslCertificate certificate;
    QSslKey key;
    QList<Answer> answers;
    Answer fallback;
    QList<QByteArray> received;
};
