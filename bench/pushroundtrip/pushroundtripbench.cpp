// Round trip of one payload -> answer over the push connection (plug-in and reference gateway on
// loopback, TLS), next to a bare QtWebSockets echo over the same loopback and the same TLS as the
// limit the push path can approach.
#include "benchreceiver.h"
#include "echoside.h"
#include "host/cloudnotify/authinfo.h"
#include "host/cloudnotify/cloudnotifymanager.h"
#include "host/cloudnotify/metatypes.h"
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zolibraries.h"
#include "signedpayload.h"
#include "zorefserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QLibrary>
#include <QtNetwork/QSslConfiguration>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <vector>

namespace {

// The gateway's configuration and the payload's signature both take these two values; if they
// differed, the gateway's check of the signature would not match.
constexpr char kAccessId[] = "b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6";
constexpr char kSignKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Messages per iteration of the throughput runs. It must not be below kWindow, because runWindow()
// sends a full window before it looks at this number.
constexpr int kThroughputBatch = 1000;
constexpr int kWindow = 16; // messages in flight in the windowed throughput runs

const QString certDir = QStringLiteral(ZOAI_TEST_CERT_DIR);

struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
};

// Takes the samples by value, so that sorting leaves the caller's order alone. With 200 samples
// p50 is the one at index 100 and p99 the one at index 198; a single sample serves as both. No
// samples give zeros.
Percentiles percentiles(std::vector<double> samples)
{
    Percentiles p;
    if (samples.empty())
        return p;
    std::sort(samples.begin(), samples.end());
    p.p50 = samples[samples.size() / 2];
    p.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return p;
}

// The library may call a benchmark several times with growing iteration counts; each completed
// call overwrites its figures, so those of the last one remain. std::less<> lets find() take a
// plain C string.
std::map<std::string, double, std::less<>> results; // name -> figure, for the summary line

QByteArray signedPayload(int n)
{
    return signedEchoPayload(n, kAccessId, kSignKey);
}

/// The push side: reference gateway on its own thread, the plug-in on this (application) thread.
struct PushSide
{
    std::unique_ptr<zoai::refservice::ZoRefServer> server;
    CloudNotifyManager* manager = nullptr;
    CloudNotifyChannel* channel = nullptr;
    BenchReceiver receiver;
    // Signed once and sent again for each message, so neither the hashing nor the serialising is
    // part of a measured time.
    QByteArray payload = signedPayload(1);

    // The gateway has to run first, because the plug-in is given its connector URL. A false return
    // may leave any later member null, which the destructor allows for.
    bool setUp()
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = QString(certDir + QStringLiteral("/server.pem")).toStdString();
        config.keyFile = QString(certDir + QStringLiteral("/server.key")).toStdString();
        // The same user and session go into AuthInfo below; the two places must be changed
        // together.
        config.users["bench-user"] = "bench-session";
        config.accessId = kAccessId;
        config.signKey = kSignKey;
        server = std::make_unique<zoai::refservice::ZoRefServer>(config);
        std::string error;
        if (!server->start(error)) {
            std::fprintf(stderr, "gateway: %s\n", error.c_str());
            return false;
        }
        ZoHostRuntime::setPluginRoot(QStringLiteral(ZOAI_PLUGIN_ROOT));
        ZoLibraries* libraries = ZoLibraries::getInstance();
        if (!libraries
            || !libraries->loadPluginByDllName(QStringLiteral("zoaipushsdk"),
                QStringLiteral("zoaipushsdk"), QStringLiteral("./addons/zoaipushsdk")))
            return false;
        // resolve() yields null when the library does not export the symbol, and the manager then
        // stays null and ends the setup.
        auto instance = reinterpret_cast<CloudNotifyManagerInstanceFn>(
            libraries->item(QStringLiteral("zoaipushsdk"))->resolve("CloudNotifyManagerInstance"));
        manager = instance ? instance() : nullptr;
        if (!manager || manager->init() < 1)
            return false;
        channel = manager->createChannel(8300);
        if (!channel)
            return false;
        // The leading 2 and 1 are the codes that Qt's SIGNAL and SLOT macros put before a
        // signature. The text is matched at run time, so renaming the slot in BenchReceiver would
        // not fail the build. Connected before registerAuth(), so that no answer can come before
        // its receiver.
        channel->connectSignal("2sigDataResp(quint64, const ai_notify::protocol::MessageItem&)",
            &receiver, "1onDataResponsed(quint64, const ai_notify::protocol::MessageItem&)", 0);
        AuthInfo info;
        info.userId = QStringLiteral("bench-user");
        info.sid = QStringLiteral("bench-session");
        info.connectorUrl = QString::fromStdString(server->connectorUrl());
        info.authFlag = 1;
        manager->registerAuth(&info);
        QElapsedTimer clock;
        clock.start();
        // The plug-in works on this thread, so events must be processed here for the status to
        // move on. Status 5 is taken as connected; the wait gives up after 10 s.
        while (manager->status() != 5 && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return manager->status() == 5;
    }

    // The client side is released while the gateway still runs, and one turn of the event loop
    // handles what that left queued before the gateway stops. The checks cover a setUp() that
    // ended early.
    ~PushSide()
    {
        if (manager)
            manager->release();
        QCoreApplication::processEvents();
        if (server)
            server->stop();
    }
};

// Connects on the first call and keeps the result for the three push benchmarks. A failure is kept
// as null too, so the later ones skip at once instead of waiting for the timeout again. run()
// deletes the object but the static pointer stays, so nothing may use it after that.
PushSide* pushSide()
{
    static PushSide* side = [] {
        auto* s = new PushSide;
        if (!s->setUp()) {
            delete s;
            return static_cast<PushSide*>(nullptr);
        }
        return s;
    }();
    return side;
}

EchoSide* echoSide()
{
    static EchoSide* side = [] {
        auto* s = new EchoSide;
        // The same bytes as one push DATA frame around the payload.
        if (!s->setUp(signedPayload(1).size() + 24, certDir)) {
            delete s;
            return static_cast<EchoSide*>(nullptr);
        }
        return s;
    }();
    return side;
}

// One message in flight at a time: a sample runs from just before the send until awaitMessages()
// returns, and so includes the event loop's turn on this thread.
void BM_PushRoundTrip(benchmark::State& state)
{
    PushSide* side = pushSide();
    if (!side) {
        state.SkipWithError("push connection not established");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // A send that returns 0 counts as refused and is not waited for, which saves the 10 s
        // bound of awaitMessages().
        if (side->channel->send(30, side->payload, 0) == 0 || !awaitMessages(side->receiver, 1)) {
            state.SkipWithError("answer missing");
            return;
        }
        // Nanoseconds to microseconds: 150000 ns are stored as 150.0.
        samples.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
    }
    const Percentiles p = percentiles(samples);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    results["push_p50_us"] = p.p50;
    results["push_p99_us"] = p.p99;
}

// The counterpart of BM_PushRoundTrip, with the same clock, wait and percentiles, so that the
// difference lies in the path of the message.
void BM_EchoRoundTrip(benchmark::State& state)
{
    EchoSide* side = echoSide();
    if (!side) {
        state.SkipWithError("echo connection not established");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // The result is not looked at here; a message that was not sent shows as a missing echo
        // when the wait times out.
        side->client.sendBinaryMessage(side->message);
        if (!awaitMessages(side->receiver, 1)) {
            state.SkipWithError("echo missing");
            return;
        }
        samples.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
    }
    const Percentiles p = percentiles(samples);
    state.counters["p50_us"] = p.p50;
    state.counters["p99_us"] = p.p99;
    results["echo_p50_us"] = p.p50;
    results["echo_p99_us"] = p.p99;
}

void BM_PushThroughput(benchmark::State& state)
{
    PushSide* side = pushSide();
    if (!side) {
        state.SkipWithError("push connection not established");
        return;
    }
    // Runs across all iterations, for the figure in the summary line; the library keeps its own
    // time for the reported rate.
    QElapsedTimer total;
    total.start();
    for (auto _ : state) {
        // The event loop must not run between these sends. awaitMessages() expects 1000 more than
        // received holds when it is called, so an answer counted earlier would leave it waiting
        // for one that never comes.
        for (int i = 0; i < kThroughputBatch; ++i) {
            if (side->channel->send(30, side->payload, 0) == 0) {
                state.SkipWithError("send refused");
                return;
            }
        }
        if (!awaitMessages(side->receiver, kThroughputBatch)) {
            state.SkipWithError("answers missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kThroughputBatch);
    // Messages per second: 50 iterations are 50000 messages, and in 2 s they give 25000.
    results["push_msgs_per_s"] = static_cast<double>(state.iterations() * kThroughputBatch)
        / (static_cast<double>(total.nsecsElapsed()) / 1e9);
}

void BM_EchoThroughput(benchmark::State& state)
{
    EchoSide* side = echoSide();
    if (!side) {
        state.SkipWithError("echo connection not established");
        return;
    }
    QElapsedTimer total;
    total.start();
    for (auto _ : state) {
        for (int i = 0; i < kThroughputBatch; ++i)
            side->client.sendBinaryMessage(side->message);
        if (!awaitMessages(side->receiver, kThroughputBatch)) {
            state.SkipWithError("echoes missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kThroughputBatch);
    results["echo_msgs_per_s"] = static_cast<double>(state.iterations() * kThroughputBatch)
        / (static_cast<double>(total.nsecsElapsed()) / 1e9);
}

/// Keeps kWindow messages in flight until kThroughputBatch have been answered.
template<typename Send> bool runWindow(BenchReceiver& receiver, Send send)
{
    // Counts the attempts to send, those of the first window and those made from the callback.
    int sent = 0;
    for (; sent < kWindow; ++sent) {
        if (!send())
            return false;
    }
    bool ok = true;
    // Runs inside arrived(), so each answer makes room for the next message. Of 1000 answers the
    // first 984 trigger a send, and the last 16 just empty the window.
    receiver.onArrival = [&] {
        if (sent < kThroughputBatch) {
            ++sent;
            // After one refusal nothing more is sent. The answers then fall short and
            // awaitMessages() runs into its time limit.
            ok = ok && send();
        }
    };
    const bool all = awaitMessages(receiver, kThroughputBatch);
    // The callback refers to locals of this call while the receiver lives on, so it has to be
    // removed before returning.
    receiver.onArrival = nullptr;
    return ok && all;
}

void BM_PushThroughputWindowed(benchmark::State& state)
{
    PushSide* side = pushSide();
    if (!side) {
        state.SkipWithError("push connection not established");
        return;
    }
    QElapsedTimer total;
    total.start();
    for (auto _ : state) {
        if (!runWindow(side->receiver,
                [side] { return side->channel->send(30, side->payload, 0) != 0; })) {
            state.SkipWithError("answers missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kThroughputBatch);
    results["push_window_msgs_per_s"] = static_cast<double>(state.iterations() * kThroughputBatch)
        / (static_cast<double>(total.nsecsElapsed()) / 1e9);
}

void BM_EchoThroughputWindowed(benchmark::State& state)
{
    EchoSide* side = echoSide();
    if (!side) {
        state.SkipWithError("echo connection not established");
        return;
    }
    QElapsedTimer total;
    total.start();
    for (auto _ : state) {
        // sendBinaryMessage() returns the number of bytes sent, so a positive value is success.
        if (!runWindow(side->receiver,
                [side] { return side->client.sendBinaryMessage(side->message) > 0; })) {
            state.SkipWithError("echoes missing");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kThroughputBatch);
    results["echo_window_msgs_per_s"] = static_cast<double>(state.iterations() * kThroughputBatch)
        / (static_cast<double>(total.nsecsElapsed()) / 1e9);
}

// The other end works on a thread of its own, which this thread's CPU time would not show; rates
// and iteration counts therefore go by wall-clock time. Each benchmark is run for at least 2 s.
BENCHMARK(BM_PushRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EchoRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PushThroughput)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EchoThroughput)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PushThroughputWindowed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EchoThroughputWindowed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int run(int argc, char** argv)
{
    // Takes the benchmark flags out of argv before the application object sees it.
    benchmark::Initialize(&argc, argv);
    ZoHostProfile::instance().clear();
    ZoCoreApplication app(argc, argv);
    ai_notify::protocol::registerMetaTypes();
    {
        // Adds the test CA to the default CAs. This has to come before the benchmarks, which open
        // their TLS connections on first use.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> cas = tls.caCertificates();
        cas += QSslCertificate::fromPath(certDir + QStringLiteral("/ca.pem"), QSsl::Pem);
        tls.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(tls);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // A benchmark that was filtered out or skipped may have no figure; it then reads as 0 and the
    // checks below drop its line.
    auto figure = [](const char* name) {
        const auto it = results.find(name);
        return it == results.end() ? 0.0 : it->second;
    };
    // Both medians being positive also covers the division of the p99 values, which are never
    // below the medians. Here a ratio above 1 means that push is slower: 150 over 100 us prints
    // x1.50.
    if (figure("push_p50_us") > 0 && figure("echo_p50_us") > 0)
        std::fprintf(stdout,
            "push/echo round trip: p50 %.1f/%.1f us (x%.2f), p99 %.1f/%.1f us (x%.2f)\n",
            figure("push_p50_us"), figure("echo_p50_us"),
            figure("push_p50_us") / figure("echo_p50_us"), figure("push_p99_us"),
            figure("echo_p99_us"), figure("push_p99_us") / figure("echo_p99_us"));
    // For throughput the ratio reads the other way: 20000 over 40000 msgs/s prints x0.50, push
    // being the slower.
    if (figure("push_msgs_per_s") > 0 && figure("echo_msgs_per_s") > 0)
        std::fprintf(stdout, "push/echo throughput: %.0f/%.0f msgs/s (x%.2f)\n",
            figure("push_msgs_per_s"), figure("echo_msgs_per_s"),
            figure("push_msgs_per_s") / figure("echo_msgs_per_s"));
    if (figure("push_window_msgs_per_s") > 0 && figure("echo_window_msgs_per_s") > 0)
        std::fprintf(stdout, "push/echo throughput, %d in flight: %.0f/%.0f msgs/s (x%.2f)\n",
            kWindow, figure("push_window_msgs_per_s"), figure("echo_window_msgs_per_s"),
            figure("push_window_msgs_per_s") / figure("echo_window_msgs_per_s"));
    // Deleted here, while the application object still exists, because the teardown of the push
    // side processes events. Deleting null after a failed setup does nothing.
    delete pushSide();
    delete echoSide();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The reference service and the standard library report what failed as exceptions: the run
    // ends with the reason instead of std::terminate().
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pushroundtrip_bench: %s\n", e.what());
        return 1;
    }
}
