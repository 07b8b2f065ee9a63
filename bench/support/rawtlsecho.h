#pragma once

// The floor of a round trip over loopback TLS: a blocking OpenSSL client and a blocking OpenSSL
// echo server on a thread of its own, TCP_NODELAY on both ends, each message written in one call
// and read back whole. No event loop, no framing, no parsing: any client that carries a message
// of that size over loopback TLS does at least this, so nothing can beat it.
#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

class RawTlsEcho
{
public:
    /// Starts the echo server of messages of messageBytes bytes (certificate and key from certDir)
    /// and connects to it. serverCpu >= 0 pins the server's thread to that CPU.
    RawTlsEcho(int messageBytes, const std::string& certDir, int serverCpu = -1)
        : message(std::size_t(messageBytes), 'e')
        , reply(std::size_t(messageBytes))
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        serverContext = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(serverContext, (certDir + "/server.pem").c_str())
                != 1
            || SSL_CTX_use_PrivateKey_file(
                   serverContext, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM)
                != 1)
            return;
        server = std::thread([this, serverCpu] { serve(serverCpu); });

        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        noDelay(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        clientContext = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(clientContext, (certDir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(clientContext);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
    }
    ~RawTlsEcho()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0)
            ::close(fd);
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        if (server.joinable())
            server.join();
        SSL_CTX_free(clientContext);
        SSL_CTX_free(serverContext);
    }
    RawTlsEcho(const RawTlsEcho&) = delete;
    RawTlsEcho& operator=(const RawTlsEcho&) = delete;

    /// One message there and back.
    bool roundTrip()
    {
        return ok && SSL_write(ssl, message.data(), int(message.size())) == int(message.size())
            && readAll(ssl, reply.data(), int(reply.size()));
    }

    bool ok = false;

private:
    static sockaddr_in loopback(uint16_t port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }
    static void noDelay(int socket)
    {
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static bool readAll(SSL* from, char* into, int size)
    {
        for (int got = 0; got < size;) {
            const int n = SSL_read(from, into + got, size - got);
            if (n <= 0)
                return false;
            got += n;
        }
        return true;
    }

    void serve(int cpu)
    {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0)
            return;
        noDelay(peer);
        SSL* side = SSL_new(serverContext);
        SSL_set_fd(side, peer);
        std::vector<char> buffer(message.size());
        if (SSL_accept(side) == 1) {
            while (readAll(side, buffer.data(), int(buffer.size()))
                && SSL_write(side, buffer.data(), int(buffer.size())) == int(buffer.size())) { }
        }
        SSL_free(side);
        ::close(peer);
    }

    std::vector<char> message;
    std::vector<char> reply;
    int listener = -1;
    int fd = -1;
    SSL_CTX* serverContext = nullptr;
    SSL_CTX* clientContext = nullptr;
    SSL* ssl = nullptr;
    std::thread server;
};
