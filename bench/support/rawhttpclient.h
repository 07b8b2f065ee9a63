#pragma once

// The limit of a small POST: one kept-alive connection with TCP_NODELAY; each request goes out in
// one write and the answer is read to the end of its announced length. TLS through OpenSSL when
// asked, checked against the given CA file.
#include <QtCore/QByteArray>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

class RawHttpClient
{
public:
    /// A POST of body to path on 127.0.0.1:port; caFile empty: plain HTTP.
    RawHttpClient(quint16 port, const char* caFile, const QByteArray& path, const QByteArray& body)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (ok && caFile && *caFile) {
            context = SSL_CTX_new(TLS_client_method());
            SSL_CTX_load_verify_locations(context, caFile, nullptr);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            ok = SSL_connect(ssl) == 1;
        }
        request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
            + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }
    ~RawHttpClient()
    {
        if (ssl)
            SSL_free(ssl);
        if (context)
            SSL_CTX_free(context);
        ::close(fd);
    }
    /// Sends these bytes, a whole request as another client put it on the wire, from now on.
    void setRequest(const QByteArray& bytes) { request = bytes; }

    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    /// Sends the request and reads its whole answer; true when the body ends with answerTail.
    bool post(const QByteArray& answerTail)
    {
        if (!ok || !write(request))
            return false;
        QByteArray in;
        char buffer[4096];
        int end = -1;
        int length = -1;
        while (length < 0 || in.size() < end + 4 + length) {
            const int n = read(buffer, sizeof buffer);
            if (n <= 0)
                return false;
            in.append(buffer, n);
            if (end < 0 && (end = in.indexOf("\r\n\r\n")) >= 0) {
                const int at = in.indexOf("Content-Length: ");
                length = at < 0 ? 0 : in.mid(at + 16, in.indexOf('\r', at) - at - 16).toInt();
            }
        }
        body = in.mid(end + 4);
        return in.endsWith(answerTail);
    }
    /// The body of the last answer.
    const QByteArray& answerBody() const { return body; }

    bool ok = false;

private:
    bool write(const QByteArray& bytes)
    {
        if (ssl)
            return SSL_write(ssl, bytes.constData(), bytes.size()) == bytes.size();
        return ::send(fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size();
    }
    int read(char* buffer, int size)
    {
        return ssl ? SSL_read(ssl, buffer, size) : int(::recv(fd, buffer, size_t(size), 0));
    }

    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    QByteArray request;
    QByteArray body;
};
