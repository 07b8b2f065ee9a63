// Time to the answer of a small POST over a kept-alive connection, one request at a time, HTTP
// and HTTPS, against one loopback server on a thread of its own: the client's libcurl transport,
// Qt's own network access manager, and the limit, a blocking socket with TCP_NODELAY that writes
// the whole request at once. The three take turns inside each iteration, so that a loaded machine
// slows them alike; the counters give each one's median time per request in microseconds and each
// transport's median over the limit's ("curl_x", "qt_x"; the target is at most 3).
//
// EngineFirstResult measures the same through the engine's request() up to the first callback,
// for each transport in turn (the host setting switches between them per request).
#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "http/zohttpnetworkaccessmanager.h"
#include "loopbackhttpserver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QByteArray kAnswer = R"({"code":0,"data":{"content":"ok","content_seq":1}})";
const QByteArray kBody = R"({"question":"how long does a small post take?"})";

/// The loopback server on a thread of its own, so that the blocking socket can wait for it.
class ServerThread
{
public:
    explicit ServerThread(bool tls)
    {
        thread.start();
        server = tls
            ? new httptest::LoopbackHttpServer(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem"),
                QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key"))
            : new httptest::LoopbackHttpServer;
        server->responder = [](const httptest::RawRequest&) {
            return httptest::RawReply::text(200, kAnswer,
                { { "Content-Type", "application/json" }, { "Connection", "keep-alive" } });
        };
        server->moveToThread(&thread);
        QMetaObject::invokeMethod(
            server, [this] { started = server->start(); }, Qt::BlockingQueuedConnection);
        url = server->baseUrl() + QStringLiteral("/api/v1/chat");
        port = server->serverPort();
    }
    ~ServerThread()
    {
        QMetaObject::invokeMethod(
            server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

    bool started = false;
    QString url;
    quint16 port = 0;

private:
    QThread thread;
    httptest::LoopbackHttpServer* server = nullptr;
};

/// The limit: one kept-alive connection with TCP_NODELAY; each request goes out in one write and
/// the answer is read to the end of its announced length. TLS through OpenSSL when asked.
class RawClient
{
public:
    RawClient(quint16 port, bool tls)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (ok && tls) {
            context = SSL_CTX_new(TLS_client_method());
            SSL_CTX_load_verify_locations(context, ZOAI_TEST_CERT_DIR "/ca.pem", nullptr);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            ok = SSL_connect(ssl) == 1;
        }
        request = "POST /api/v1/chat HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
            + "\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(kBody.size()) + "\r\n\r\n" + kBody;
    }
    ~RawClient()
    {
        if (ssl)
            SSL_free(ssl);
        if (context)
            SSL_CTX_free(context);
        ::close(fd);
    }

    bool post()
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
        return in.endsWith(kAnswer);
    }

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
};

/// POSTs through a network access manager, each waited for in an event loop. The request, the
/// loop and its time-out guard are made once, so that only the transport's work is timed.
class ManagerClient
{
public:
    ManagerClient(QNetworkAccessManager& manager, const QString& url)
        : manager(manager)
        , request(QUrl(url))
    {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    }

    bool post()
    {
        QNetworkReply* reply = manager.post(request, kBody);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        guard.start(10000);
        if (!reply->isFinished())
            loop.exec();
        const bool done = reply->isFinished() && reply->readAll() == kAnswer;
        delete reply;
        return done;
    }

private:
    QNetworkAccessManager& manager;
    QNetworkRequest request;
    QEventLoop loop;
    QTimer guard;
};

void trustTestCa()
{
    ZoHostProfile::instance().setValue(
        QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    static const int added = ZoHostTls::applyToDefaultConfiguration();
    Q_UNUSED(added);
}

/// Per-request times of one contender; the median stands for it, so that the odd request that a
/// busy machine delays does not.
struct Samples
{
    std::vector<double> us;

    template<typename Request> bool time(Request request)
    {
        const auto t0 = Clock::now();
        const bool ok = request();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        return ok;
    }
    double median()
    {
        std::sort(us.begin(), us.end());
        return us.empty() ? 0 : us[us.size() / 2];
    }
};

void SmallPostKeepAlive(benchmark::State& state)
{
    const bool tls = state.range(0) != 0;
    trustTestCa();
    ZoHostProfile::instance().setValue(QStringLiteral("http/transport"), QStringLiteral("curl"));
    ServerThread server(tls);
    RawClient raw(server.port, tls);
    ZoHttpNetworkAccessManager curl;
    QNetworkAccessManager qt;
    // As the engine sets it before each request when the suite's global proxy is off.
    curl.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    qt.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    ManagerClient byCurl(curl, server.url);
    ManagerClient byQt(qt, server.url);
    // The first request of each opens its connection; only the kept-alive ones count.
    if (!server.started || !raw.ok || !raw.post() || !byCurl.post() || !byQt.post()) {
        state.SkipWithError("no loopback server or no first answer");
        return;
    }
    // Qt's transport waits for the server's delayed ACK on every POST; the others take several
    // turns per iteration, in alternation.
    constexpr int kTurns = 10;
    Samples curlTimes;
    Samples qtTimes;
    Samples rawTimes;
    for (auto _ : state) {
        bool ok = qtTimes.time([&] { return byQt.post(); });
        for (int i = 0; i < kTurns; ++i) {
            ok = curlTimes.time([&] { return byCurl.post(); }) && ok;
            ok = rawTimes.time([&] { return raw.post(); }) && ok;
        }
        if (!ok) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    const double rawUs = rawTimes.median();
    state.counters["curl_us"] = curlTimes.median();
    state.counters["qt_us"] = qtTimes.median();
    state.counters["raw_us"] = rawUs;
    state.counters["curl_x"] = curlTimes.median() / rawUs;
    state.counters["qt_x"] = qtTimes.median() / rawUs;
}
BENCHMARK(SmallPostKeepAlive)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// One chat request through the engine, not encrypted, up to its first (and only) result. Only an
// answer counts: a request refused before it is sent ends at once with an error result, and would
// otherwise be timed as if it had made the round trip.
bool engineRequest(ZoAiChatClientImpl& engine, int n)
{
    bool finished = false;
    bool answered = false;
    const QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("privatization"), true },
        { QStringLiteral("request_id"), QStringLiteral("bench-post-%1").arg(n) } };
    QEventLoop loop;
    engine.request("chat", "chat", params,
        QJsonObject { { QStringLiteral("question"), QStringLiteral("how long?") } },
        [&](QJsonValue result, bool last) {
            finished = last;
            answered = result.toObject().value(QLatin1String("code")).toInt() == 0;
            loop.quit();
            return false;
        });
    if (!finished) {
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return finished && answered;
}

void EngineFirstResult(benchmark::State& state)
{
    const bool tls = state.range(0) != 0;
    trustTestCa();
    ServerThread server(tls);
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    profile.setValue(QStringLiteral("domains/aiapichatserver"),
        QString(server.url.left(server.url.indexOf(QLatin1String("/api"))) + QLatin1Char('/')));
    profile.setValue(
        QStringLiteral("credentials/http_access_id"), QStringLiteral("AKbench012345678"));
    profile.setValue(QStringLiteral("credentials/http_secret_key"),
        QStringLiteral("bench-secret-0123456789abcdefghi"));
    ZoAiChatClientImpl engine(nullptr);
    int n = 0;
    auto through = [&](const char* transport) {
        profile.setValue(QStringLiteral("http/transport"), QLatin1String(transport));
        return engineRequest(engine, ++n);
    };
    if (!server.started || !through("curl") || !through("qt")) {
        state.SkipWithError("no loopback server or no first answer");
        return;
    }
    Samples curlTimes;
    Samples qtTimes;
    for (auto _ : state) {
        const bool ok = qtTimes.time([&] { return through("qt"); })
            && curlTimes.time([&] { return through("curl"); });
        if (!ok) {
            state.SkipWithError("a request failed");
            return;
        }
    }
    state.counters["curl_us"] = curlTimes.median();
    state.counters["qt_us"] = qtTimes.median();
    profile.setValue(QStringLiteral("http/transport"), QStringLiteral("curl"));
}
BENCHMARK(EngineFirstResult)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

} // namespace
