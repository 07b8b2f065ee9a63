// The HTTP road through the module's public interface against the tests' loopback HTTP server on a
// thread of its own, each beside its limit in the same run:
//
// SmallPost/tls:0|1   time to the first result of a small POST over a kept-alive connection, one at
//                     a time. The lightest configuration (a plain body, the client and its
//                     callback on the application thread, log off): the module (its libcurl
//                     transport, and Qt's), from request() to the callback, beside a blocking
//                     socket with TCP_NODELAY that writes the whole request at once ("module_us",
//                     "module_qt_us", "raw_us"). The default configuration (the body AES-CBC
//                     encrypted and signed, the client and its callback on a thread of their own,
//                     the usage-event file): the module from request() on that thread to the
//                     callback there ("module_default_us"), beside the same raw socket sending the
//                     module's very bytes from the application thread, with one queued call from
//                     the caller's thread and one back carrying the answer's parsed "data"
//                     ("raw_home_us"). Medians of every request's time.
// GetCpu              CPU time per GET, one at a time over TLS, the process less the server's
//                     thread: the module with its log off ("module_off_us"), at info level with the
//                     log and usage-event files ("module_info_us"), through Qt's transport
//                     ("module_qt_us"), beside a stock QNetworkAccessManager GET of the same URL
//                     with the same headers ("qnam_us").
// HttpMemoryInFlight  heap per HTTP request in flight, N of them at once, each reply held open by
//                     the server after its head (both transports keep 6 connections per host, so
//                     the others wait in the transport's queue): the module through libcurl
//                     ("module_bytes") and through Qt ("module_qt_bytes"), beside a bare request of
//                     each transport with the module's headers and body: a QNetworkAccessManager
//                     POST ("qnam_bytes") and a libcurl multi transfer ("curl_bytes").
#include "api/homethread.h"
#include "bench/support/loopbackserverthread.h"
#include "bench/support/rawhttpclient.h"
#include "completion.h"
#include "heapinuse.h"
#include "moduleclient.h"
#include "moduleprofile.h"
#include "perfsize.h"
#include "processcpu.h"
#include "resulttally.h"
#include "zorefanswercipher.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <curl/curl.h>
#include <mutex>
#include <thread>
#include <vector>

using perf::ModuleProfile;

namespace {

using Clock = std::chrono::steady_clock;

const QByteArray kAnswer = R"({"code":0,"data":{"content":"ok","content_seq":1}})";
const QByteArray kRawBody = R"({"question":"how long does a small post take?"})";
const QString kCertDir = QStringLiteral(ZOAI_TEST_CERT_DIR);

/// kAnswer with its "data" encrypted under the deployment's fixed key, as the service answers a
/// request whose body is encrypted so.
const QByteArray& encryptedAnswer()
{
    static const QByteArray text = [] {
        zoai::refservice::ZoRefAnswerCipher cipher;
        cipher.kind = zoai::refservice::ZoRefAnswerCipher::FixedKey;
        cipher.key = QByteArray::fromBase64(perf::kAesKey);
        cipher.iv = perf::kAesIv;
        QJsonObject answer = QJsonDocument::fromJson(kAnswer).object();
        QJsonValue data;
        if (!cipher.wrap(answer.value(QLatin1String("data")).toObject(), data))
            return QByteArray();
        answer.insert(QStringLiteral("data"), data);
        return QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }();
    return text;
}

/// kAnswer, its "data" encrypted when the request's body is (anything but a JSON object).
httptest::RawReply answer(const httptest::RawRequest& request = {})
{
    const bool encrypted = !request.body.isEmpty() && !request.body.startsWith('{');
    return httptest::RawReply::text(200, encrypted ? encryptedAnswer() : kAnswer,
        { { "Content-Type", "application/json" }, { "Connection", "keep-alive" } });
}

QJsonObject httpParams(const char* method)
{
    return QJsonObject { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QLatin1String(method) },
        { QStringLiteral("privatization"), true }, { QStringLiteral("timeout_ms"), 600000 } };
}

const QJsonObject kQuestion { { QStringLiteral("question"),
    QStringLiteral("how long does a small post take?") } };

/// One request through the module, waited for to its final result.
bool moduleTurn(perf::ModuleClient& client, const char* method)
{
    perf::ResultTally tally;
    client.request("chat", "chat", httpParams(method), kQuestion, tally.callback());
    return tally.wait(30000) && tally.errors() == 0;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template<typename Request> bool timed(std::vector<double>& us, Request request)
{
    const auto t0 = Clock::now();
    const bool ok = request();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return ok;
}

/// One request of a client on a home thread of its own, timed there from the call of request()
/// to its final callback.
class HomeTimedRequest
{
public:
    HomeTimedRequest(zoai::test::HomeThread& home, perf::ModuleClient& client)
        : home(home)
        , client(client)
    { }

    /// The wall time in µs, or a negative value when the request failed.
    double run(const QJsonObject& params)
    {
        auto state = std::make_shared<State>();
        home.run([&] {
            state->t0 = Clock::now();
            client.client()->request(
                "chat", "chat", params, kQuestion, [state](QJsonValue result, bool finished) {
                    if (!finished)
                        return false;
                    state->t1 = Clock::now();
                    state->failed = result.toObject()
                                        .value(QLatin1String("data"))
                                        .toObject()
                                        .value(QLatin1String("code"))
                                        .toInt()
                        != 0;
                    state->done.done();
                    return false;
                });
        });
        if (!state->done.wait(30000) || state->failed)
            return -1;
        return std::chrono::duration<double, std::micro>(state->t1 - state->t0).count();
    }

private:
    struct State
    {
        Clock::time_point t0; // written and read on the home thread
        Clock::time_point t1;
        bool failed = false;
        perf::Completion done; // orders t1 and failed before the waiter reads them
    };
    zoai::test::HomeThread& home;
    perf::ModuleClient& client;
};

/// The limit of a request whose caller is on a thread of its own: the same thread layout as the
/// module's (the call goes to the application thread, the answer comes back), and no more. The
/// home thread hands the call over, the application thread makes the POST on a raw socket,
/// parses the answer and hands its "data" back in one queued call each way.
double rawFromHome(zoai::test::HomeThread& home, RawHttpClient& raw)
{
    auto state = std::make_shared<std::pair<Clock::time_point, Clock::time_point>>();
    perf::Completion done;
    std::atomic<bool> ok { false };
    home.run([&] {
        state->first = Clock::now();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&home, &raw, &ok, state, done] {
                const bool answered = raw.post(encryptedAnswer());
                const QJsonValue data = QJsonDocument::fromJson(raw.answerBody())
                                            .object()
                                            .value(QLatin1String("data"));
                home.post([&ok, state, done, answered, data] {
                    state->second = Clock::now();
                    ok = answered && !data.isUndefined();
                    done.done();
                });
            },
            Qt::QueuedConnection);
    });
    if (!done.wait(30000) || !ok)
        return -1;
    return std::chrono::duration<double, std::micro>(state->second - state->first).count();
}

void SmallPost(benchmark::State& state)
{
    const bool tls = state.range(0) != 0;
    LoopbackServerThread server(
        tls ? kCertDir : QString(), [](const httptest::RawRequest& r) { return answer(r); });
    ModuleProfile::useHttpServer(server.baseUrl);
    perf::ModuleClient client;
    zoai::test::HomeThread home;
    perf::ModuleClient homeClient(&home);
    HomeTimedRequest homeRequest(home, homeClient);
    const char* caFile = tls ? ZOAI_TEST_CERT_DIR "/ca.pem" : "";
    RawHttpClient raw(server.port, caFile, "/api/v1/chat", kRawBody);
    RawHttpClient rawDefault(server.port, caFile, "/api/v1/chat", kRawBody);
    auto module = [&](const char* transport) {
        ModuleProfile::setTransport(transport);
        return moduleTurn(client, "post");
    };
    // The default configuration: the body AES-CBC encrypted and signed, the callback on the
    // caller's own thread, the usage-event file written (the log stays off).
    QJsonObject defaults = httpParams("post");
    defaults.remove(QStringLiteral("privatization"));
    auto moduleDefault = [&] {
        ModuleProfile::setTransport("curl");
        ModuleProfile::setLog(ModuleProfile::Log::UsageFile);
        const double us = homeRequest.run(defaults);
        ModuleProfile::setLog(ModuleProfile::Log::Off);
        return us;
    };
    // The first request of each opens its connection; only the kept-alive ones count.
    if (!server.started || !raw.ok || !rawDefault.ok || !raw.post(kAnswer) || !module("curl")
        || !module("qt") || moduleDefault() < 0) {
        state.SkipWithError("no loopback server or no first answer");
        return;
    }
    // The raw limit of the default configuration sends what the module sent: the same bytes.
    httptest::RawRequest sent;
    server.onServer([&sent](httptest::LoopbackHttpServer& s) { sent = s.requests.last(); });
    rawDefault.setRequest(sent.head + sent.body);
    if (sent.hasHeader("Authorization") == false || rawFromHome(home, rawDefault) < 0) {
        state.SkipWithError("the default request is not signed, or its raw copy failed");
        return;
    }
    // Qt's transport waits for the server's delayed ACK on every POST; the others take several
    // turns per round, in alternation.
    constexpr int kTurns = 10;
    const int rounds = perf::pick(30, 3);
    std::vector<double> curlUs, qtUs, rawUs, defaultUs, rawHomeUs;
    auto sample = [](std::vector<double>& us, double value) {
        us.push_back(value);
        return value >= 0;
    };
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            bool ok = timed(qtUs, [&] { return module("qt"); });
            for (int i = 0; i < kTurns; ++i) {
                ok = timed(curlUs, [&] { return module("curl"); }) && ok;
                ok = timed(rawUs, [&] { return raw.post(kAnswer); }) && ok;
                ok = sample(defaultUs, moduleDefault()) && ok;
                ok = sample(rawHomeUs, rawFromHome(home, rawDefault)) && ok;
            }
            if (!ok) {
                state.SkipWithError("a request failed");
                return;
            }
        }
    }
    ModuleProfile::setTransport("curl");
    state.counters["module_us"] = median(curlUs);
    state.counters["module_qt_us"] = median(qtUs);
    state.counters["raw_us"] = median(rawUs);
    state.counters["module_default_us"] = median(defaultUs);
    state.counters["raw_home_us"] = median(rawHomeUs);
    state.counters["default_body_bytes"] = sent.body.size();
}
BENCHMARK(SmallPost)->ArgName("tls")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

/// The header lines of a request that belong to the request, not to the transport that sends it.
QList<QPair<QByteArray, QByteArray>> requestHeaders(const httptest::RawRequest& request)
{
    static const QList<QByteArray> transportOwned { "host", "content-length", "connection",
        "accept-encoding", "transfer-encoding", "expect" };
    QList<QPair<QByteArray, QByteArray>> headers;
    for (const QByteArray& line : request.headerLines()) {
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed();
        if (colon > 0 && !transportOwned.contains(name.toLower()))
            headers.append({ name, line.mid(colon + 1).trimmed() });
    }
    return headers;
}

/// The request target of a request line ("GET /path?query HTTP/1.1").
QByteArray requestTarget(const httptest::RawRequest& request)
{
    const QList<QByteArray> parts = request.requestLine().split(' ');
    return parts.value(1);
}

/// A stock QNetworkAccessManager request with the given headers, each value its own copy, as a
/// caller that builds its requests one by one has them.
QNetworkRequest bareRequest(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QNetworkRequest request { QUrl(url) };
    for (const auto& header : headers)
        request.setRawHeader(QByteArray(header.first.constData(), header.first.size()),
            QByteArray(header.second.constData(), header.second.size()));
    return request;
}

bool qnamGet(QNetworkAccessManager& manager, const QNetworkRequest& request)
{
    QNetworkReply* reply = manager.get(request);
    perf::Completion finished;
    QObject::connect(reply, &QNetworkReply::finished, reply, [finished] { finished.done(); });
    const bool ok = finished.wait(30000) && reply->error() == QNetworkReply::NoError
        && reply->readAll() == kAnswer;
    delete reply;
    return ok;
}

void GetCpu(benchmark::State& state)
{
    LoopbackServerThread server(kCertDir, [](auto&) { return answer(); });
    ModuleProfile::useHttpServer(server.baseUrl);
    perf::ModuleClient client;
    QNetworkAccessManager qnam;
    qnam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    if (!server.started || !moduleTurn(client, "get")) {
        state.SkipWithError("no loopback server or no first answer");
        return;
    }
    httptest::RawRequest sent;
    server.onServer([&sent](httptest::LoopbackHttpServer& s) { sent = s.requests.last(); });
    const QNetworkRequest bare = bareRequest(
        server.baseUrl + QString::fromLatin1(requestTarget(sent)), requestHeaders(sent));
    if (!qnamGet(qnam, bare)) {
        state.SkipWithError("the stock GET failed");
        return;
    }

    using Log = ModuleProfile::Log;
    struct Contender
    {
        const char* name;
        Log log;
        const char* transport; // null: the stock manager
    };
    const std::vector<Contender> contenders { { "module_off", Log::Off, "curl" },
        { "module_info", Log::InfoToFiles, "curl" }, { "module_qt", Log::Off, "qt" },
        { "qnam", Log::Off, nullptr } };
    std::vector<double> cpuNs(contenders.size());
    std::vector<int> counted(contenders.size());
    const int perTurn = perf::pick(200, 20);
    const int rounds = perf::pick(5, 1);
    auto turn = [&](std::size_t which, int n, bool count) {
        const Contender& c = contenders[which];
        ModuleProfile::setLog(c.log);
        if (c.transport)
            ModuleProfile::setTransport(c.transport);
        const double process = perf::ProcessCpu::now().ns;
        const double serverNs = server.cpuNs();
        bool ok = true;
        for (int i = 0; i < n && ok; ++i)
            ok = c.transport ? moduleTurn(client, "get") : qnamGet(qnam, bare);
        if (c.log != Log::Off)
            ModuleProfile::flushLog();
        if (count) {
            cpuNs[which] += (perf::ProcessCpu::now().ns - process) - (server.cpuNs() - serverNs);
            counted[which] += n;
        }
        return ok;
    };
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        if (!turn(i, 3, false)) {
            state.SkipWithError("a first GET failed");
            return;
        }
    }
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                const std::size_t which = (i + std::size_t(round)) % contenders.size();
                if (!turn(which, perTurn, true)) {
                    state.SkipWithError(
                        (std::string(contenders[which].name) + ": a GET failed").c_str());
                    return;
                }
            }
        }
    }
    ModuleProfile::setLog(Log::Off);
    ModuleProfile::setTransport("curl");
    for (std::size_t i = 0; i < contenders.size(); ++i)
        state.counters[std::string(contenders[i].name) + "_us"] = cpuNs[i] / 1000.0 / counted[i];
}
BENCHMARK(GetCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The server of the memory figure: every reply stops after its head, its body held back, until
/// the server goes; then every request still in flight fails at once (its connection drops, a new
/// one is refused), so that thousands of them end quickly.
struct HoldingServer
{
    LoopbackServerThread server { kCertDir, [](const httptest::RawRequest&) {
                                     httptest::RawReply reply;
                                     reply.pieces.append({ "HTTP/1.1 200 Loopback\r\nContent-Type: "
                                                           "application/json\r\nContent-Length: "
                                             + QByteArray::number(kAnswer.size()) + "\r\n\r\n",
                                         false });
                                     reply.thenHeld(kAnswer);
                                     return reply;
                                 } };

    /// Waits until the server has read `count` requests (a bound, not a measurement), running
    /// this thread's event loop meanwhile.
    bool awaitRequests(int count)
    {
        QElapsedTimer clock;
        clock.start();
        while (server.requestCount() < count) {
            if (clock.elapsed() > 60000)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        return true;
    }
};

/// A bare libcurl multi with its transfers on a thread of its own, driven until they end.
class BareCurl
{
public:
    BareCurl(const QString& url, const QList<QPair<QByteArray, QByteArray>>& headers,
        const QByteArray& body, int count)
        : url(url.toUtf8())
        , headers(headers)
        , body(body)
        , count(count)
    {
        driver = std::thread([this] { run(); });
    }
    ~BareCurl()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
            stop = true;
        }
        wake.notify_all();
        driver.join();
    }

    /// Makes the transfers and drives them; returns at once.
    void start()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
        }
        wake.notify_all();
    }
    /// Transfers that have ended, well or not.
    int finished() const { return done.load(); }

private:
    static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

    void run()
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return go; });
            if (stop)
                return;
        }
        CURLM* multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
        std::vector<CURL*> easies;
        std::vector<curl_slist*> lists;
        for (int i = 0; i < count; ++i) {
            CURL* easy = curl_easy_init();
            curl_slist* list = nullptr;
            for (const auto& header : headers)
                list = curl_slist_append(
                    list, QByteArray(header.first + ": " + header.second).constData());
            curl_easy_setopt(easy, CURLOPT_URL, url.constData());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, long(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.constData());
            curl_easy_setopt(easy, CURLOPT_CAINFO, ZOAI_TEST_CERT_DIR "/ca.pem");
            curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BareCurl::discard);
            curl_multi_add_handle(multi, easy);
            easies.push_back(easy);
            lists.push_back(list);
        }
        int running = 1;
        while (running > 0 && !stop) {
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE)
                    done.fetch_add(1);
            }
            curl_multi_poll(multi, nullptr, 0, 50, nullptr);
        }
        for (CURL* easy : easies) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
        }
        for (curl_slist* list : lists)
            curl_slist_free_all(list);
        curl_multi_cleanup(multi);
    }

    QByteArray url;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int count = 0;
    std::thread driver;
    std::mutex mutex;
    std::condition_variable wake;
    bool go = false;
    std::atomic<bool> stop { false }; // read by the driver without the lock
    std::atomic<int> done { 0 };
};

void HttpMemoryInFlight(benchmark::State& state)
{
    const int count = perf::pick(10000, 500);
    const int onTheWire = std::min(count, 6);
    perf::ModuleClient client;
    QNetworkAccessManager qnam;
    qnam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // The module's request as it goes on the wire, for the bare requests to copy; and a first
    // request through each transport, so that nothing made once per process is counted.
    httptest::RawRequest sent;
    {
        LoopbackServerThread first(kCertDir, [](auto&) { return answer(); });
        ModuleProfile::useHttpServer(first.baseUrl);
        ModuleProfile::setTransport("qt");
        const bool qtFirst = first.started && moduleTurn(client, "post");
        ModuleProfile::setTransport("curl");
        if (!qtFirst || !moduleTurn(client, "post")) {
            state.SkipWithError("no loopback server or no first answer");
            return;
        }
        first.onServer([&sent](httptest::LoopbackHttpServer& s) { sent = s.requests.last(); });
    }
    const QByteArray target = requestTarget(sent);
    const auto headers = requestHeaders(sent);

    // Each contender against a server of its own: the heap before, N requests made, the held ones
    // on the wire, the heap again; then the server goes and all N are waited for.
    auto measure = [&](const std::function<void(const QString& url)>& issue,
                       const std::function<bool()>& allEnded) {
        auto holding = std::make_unique<HoldingServer>();
        ModuleProfile::useHttpServer(holding->server.baseUrl);
        const QString url = holding->server.baseUrl + QString::fromLatin1(target);
        QCoreApplication::processEvents();
        const double heap0 = perf::heapInUse();
        issue(url);
        const bool held = holding->server.started && holding->awaitRequests(onTheWire);
        QCoreApplication::processEvents();
        const double heap1 = perf::heapInUse();
        holding.reset();
        QElapsedTimer clock;
        clock.start();
        while (!allEnded() && clock.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return held && allEnded() ? (heap1 - heap0) / count : -1.0;
    };
    auto throughModule = [&](const char* transport) {
        perf::ResultTally tally(count);
        const double bytes = measure(
            [&](const QString&) {
                ModuleProfile::setTransport(transport);
                for (int i = 0; i < count; ++i)
                    client.request("chat", "chat", httpParams("post"), kQuestion, tally.callback());
            },
            [&] { return tally.finals() == count; });
        ModuleProfile::setTransport("curl");
        return bytes;
    };
    auto throughQnam = [&] {
        std::vector<QNetworkReply*> replies;
        replies.reserve(std::size_t(count));
        int ended = 0;
        const double bytes = measure(
            [&](const QString& url) {
                for (int i = 0; i < count; ++i) {
                    // Each body its own copy, as each request of the module has its own.
                    QNetworkReply* reply = qnam.post(bareRequest(url, headers),
                        QByteArray(sent.body.constData(), sent.body.size()));
                    QObject::connect(reply, &QNetworkReply::finished, reply, [&ended] { ++ended; });
                    replies.push_back(reply);
                }
            },
            [&] { return ended == count; });
        qDeleteAll(replies);
        return bytes;
    };
    auto throughCurl = [&] {
        std::unique_ptr<BareCurl> curl;
        return measure(
            [&](const QString& url) {
                curl = std::make_unique<BareCurl>(url, headers, sent.body, count);
                curl->start();
            },
            [&] { return curl->finished() == count; });
    };

    for (auto _ : state) {
        const double module = throughModule("curl");
        const double qnamBytes = throughQnam();
        const double moduleQt = throughModule("qt");
        const double curlBytes = throughCurl();
        if (module < 0 || qnamBytes < 0 || moduleQt < 0 || curlBytes < 0) {
            state.SkipWithError("requests were not held or did not end");
            return;
        }
        state.counters["module_bytes"] = module;
        state.counters["module_qt_bytes"] = moduleQt;
        state.counters["qnam_bytes"] = qnamBytes;
        state.counters["curl_bytes"] = curlBytes;
    }
    state.counters["in_flight"] = count;
}
BENCHMARK(HttpMemoryInFlight)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
