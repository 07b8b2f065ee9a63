// Time to the answer of a small POST over a kept-alive connection, one request at a time, HTTP
// and HTTPS, against one loopback server on a thread of its own: the client's libcurl transport,
// Qt's own network access manager, and the limit, a blocking socket with TCP_NODELAY that writes
// the whole request at once. The three take turns inside each iteration, so that a loaded machine
// slows them alike; the counters give each one's median time per request in microseconds and each
// transport's median over the limit's ("curl_x", "qt_x"; the target is at most 3).
//
// EngineFirstResult measures the same through the engine's request() up to the first callback,
// for each transport in turn (the host setting switches between them per request).
#include "bench/support/loopbackserverthread.h"
#include "bench/support/rawhttpclient.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "http/zohttpnetworkaccessmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QByteArray kAnswer = R"({"code":0,"data":{"content":"ok","content_seq":1}})";
const QByteArray kBody = R"({"question":"how long does a small post take?"})";

/// The loopback server answering every request with kAnswer, kept alive.
struct ServerThread : LoopbackServerThread
{
    explicit ServerThread(bool tls)
        : LoopbackServerThread(tls ? QStringLiteral(ZOAI_TEST_CERT_DIR) : QString(),
            [](const httptest::RawRequest&) {
                return httptest::RawReply::text(200, kAnswer,
                    { { "Content-Type", "application/json" }, { "Connection", "keep-alive" } });
            })
        , url(baseUrl + QStringLiteral("/api/v1/chat"))
    { }

    QString url;
};

/// The limit: a blocking socket with TCP_NODELAY (RawHttpClient).
struct RawClient : RawHttpClient
{
    RawClient(quint16 port, bool tls)
        : RawHttpClient(port, tls ? ZOAI_TEST_CERT_DIR "/ca.pem" : "", "/api/v1/chat", kBody)
    { }
    bool post() { return RawHttpClient::post(kAnswer); }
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

// One chat request through the engine, not encrypted, up to its first (and only) result; false
// unless that result is the answer (an error result is no answer).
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
            answered = result.toObject()
                           .value(QLatin1String("data"))
                           .toObject()
                           .value(QLatin1String("code"))
                           .toInt()
                == 0;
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
