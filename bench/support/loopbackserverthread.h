#pragma once

// The tests' loopback HTTP server on a thread of its own: a blocking client can wait for it, and
// the CPU time of its thread can be told apart from the client's.
#include "loopbackhttpserver.h"

#include <QtCore/QThread>
#include <functional>
#include <pthread.h>
#include <time.h>

class LoopbackServerThread
{
public:
    using Responder = std::function<httptest::RawReply(const httptest::RawRequest&)>;

    /// TLS with the build's test certificate from certDir, plain HTTP when certDir is empty.
    LoopbackServerThread(const QString& certDir, Responder responder)
    {
        thread.start();
        server = certDir.isEmpty()
            ? new httptest::LoopbackHttpServer
            : new httptest::LoopbackHttpServer(
                certDir + QStringLiteral("/server.pem"), certDir + QStringLiteral("/server.key"));
        server->responder = std::move(responder);
        server->moveToThread(&thread);
        onServer([this](httptest::LoopbackHttpServer& s) {
            started = s.start();
            baseUrl = s.baseUrl();
            port = s.serverPort();
            hasClock = pthread_getcpuclockid(pthread_self(), &clock) == 0;
        });
    }
    ~LoopbackServerThread()
    {
        QMetaObject::invokeMethod(
            server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    LoopbackServerThread(const LoopbackServerThread&) = delete;
    LoopbackServerThread& operator=(const LoopbackServerThread&) = delete;

    /// Runs fn on the server's thread, with the server, and waits for it.
    void onServer(const std::function<void(httptest::LoopbackHttpServer&)>& fn)
    {
        QMetaObject::invokeMethod(
            server, [this, &fn] { fn(*server); }, Qt::BlockingQueuedConnection);
    }

    /// Requests the server has read so far (a blocking call to its thread).
    int requestCount()
    {
        int n = 0;
        onServer([&n](httptest::LoopbackHttpServer& s) { n = s.requests.size(); });
        return n;
    }

    /// CPU time the server's thread has used so far, in nanoseconds.
    double cpuNs() const
    {
        timespec t {};
        if (!hasClock || clock_gettime(clock, &t) != 0)
            return 0;
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    }

    bool started = false;
    QString baseUrl;
    quint16 port = 0;

private:
    QThread thread;
    httptest::LoopbackHttpServer* server = nullptr;
    clockid_t clock {};
    bool hasClock = false;
};
