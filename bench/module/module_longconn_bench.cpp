// The long connection through the module's public interface, against the reference service as a
// process of its own, beside the push SDK plug-in alone on the very same connection (a channel of
// its own on the plug-in's manager, which the module loaded through the host's plug-in loading)
// and the floor of any round trip over loopback TLS (RawTlsEcho: blocking OpenSSL on both ends,
// the same message size). The client's process and the service are pinned to two fixed CPUs
// (CpuPlacement; the echo's server thread goes on the service's), so that the figures do not move
// with where the scheduler puts them ("client_cpu", "service_cpu"; -1: not pinned).
//
// RoundTrip   one "echo" request at a time, the client on the application thread: the module from
//             request() to the final callback ("module_us"), the plug-in from send() to its answer
//             signal ("plugin_us"), the floor ("echo_us"); the three take turns, medians and 99th
//             percentiles ("*_p99_us"), and what the module adds to the plug-in's median
//             ("module_added_us").
// Throughput  N requests in flight at once, answers per second until all are in: the module
//             ("module_msgs_per_s") and the plug-in alone ("plugin_msgs_per_s"), taking turns.
#include "bench/support/rawtlsecho.h"
#include "benchreceiver.h"
#include "cpuplacement.h"
#include "host/cloudnotify/cloudnotifychannel.h"
#include "host/cloudnotify/cloudnotifymanager.h"
#include "host/cloudnotify/metatypes.h"
#include "host/zolibraries.h"
#include "moduleclient.h"
#include "moduleprofile.h"
#include "perfsize.h"
#include "refserviceprocess.h"
#include "resulttally.h"
#include "signedpayload.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <QtCore/QLibrary>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

using perf::ModuleProfile;

namespace {

using Clock = std::chrono::steady_clock;

const QString kText = QStringLiteral("round trip");

QJsonObject echoParams()
{
    return QJsonObject { { QStringLiteral("timeout_ms"), 60000 } };
}

QJsonObject echoData()
{
    return QJsonObject { { QStringLiteral("text"), kText } };
}

/// The module's client on the application thread, the plug-in's own channel beside it and the
/// floor's echo; the first two on one reference service.
struct LongConnRun
{
    perf::CpuPlacement placement = perf::CpuPlacement::choose();
    perf::RefServiceProcess service;
    std::unique_ptr<perf::ModuleClient> client;
    CloudNotifyManager* manager = nullptr;
    CloudNotifyChannel* channel = nullptr;
    BenchReceiver receiver;
    QByteArray payload;
    std::unique_ptr<RawTlsEcho> echo;
    QString error;

    bool start()
    {
        // The service inherits the thread's CPU from the thread that starts it.
        if (placement.pinned() && !perf::CpuPlacement::pinThisThread(placement.service))
            placement = {};
        const bool started = service.start(error);
        if (placement.pinned() && !perf::CpuPlacement::pinProcess(placement.client))
            placement = {};
        if (!started)
            return false;
        ModuleProfile::useService(service.baseUrl());
        ai_notify::protocol::registerMetaTypes();
        client = std::make_unique<perf::ModuleClient>();
        // The first request loads the plug-in and connects (it waits in the send buffer until
        // the push connection is up). After an earlier run in this process the plug-in may still
        // hold that run's connection, which went with its service: its first request then fails,
        // and the plug-in reconnects to this one.
        QElapsedTimer clock;
        clock.start();
        int code = moduleEcho();
        while (code != 0 && clock.elapsed() < 60000) {
            QElapsedTimer pause;
            pause.start();
            while (pause.elapsed() < 200)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
            code = moduleEcho();
        }
        if (code != 0) {
            error = QStringLiteral("no answer through the module (%1)").arg(code);
            return false;
        }
        ZoLibraries* libraries = ZoLibraries::getInstance();
        QLibrary* plugin = libraries ? libraries->item(QStringLiteral("zoaipushsdk")) : nullptr;
        auto instance = plugin ? reinterpret_cast<CloudNotifyManagerInstanceFn>(
                            plugin->resolve("CloudNotifyManagerInstance"))
                               : nullptr;
        manager = instance ? instance() : nullptr;
        if (!manager || manager->status() != 5) {
            error = QStringLiteral("the plug-in's manager is not connected");
            return false;
        }
        channel = manager->createChannel(8300);
        if (!channel
            || !channel->connectSignal(
                "2sigDataResp(quint64, const ai_notify::protocol::MessageItem&)", &receiver,
                "1onDataResponsed(quint64, const ai_notify::protocol::MessageItem&)", 0)) {
            error = QStringLiteral("no channel of the plug-in");
            return false;
        }
        payload = signedEchoPayload(1, perf::kTcpAccessId, perf::kTcpSignKey, kText);
        // The same bytes as one push DATA frame around the payload.
        echo = std::make_unique<RawTlsEcho>(
            payload.size() + 24, ZOAI_TEST_CERT_DIR, placement.pinned() ? placement.service : -1);
        if (!echo->ok) {
            error = QStringLiteral("no echo connection");
            return false;
        }
        if (!pluginEcho() || !bareEcho()) {
            error = QStringLiteral("no first answer of the plug-in or the echo");
            return false;
        }
        return true;
    }
    ~LongConnRun()
    {
        if (channel) {
            channel->disconnectReceiver(&receiver, nullptr);
            manager->releaseChannel(channel);
        }
        echo.reset();
        client.reset();
    }

    /// 0, or the error code of the answer (-1: none came).
    int moduleEcho()
    {
        perf::ResultTally tally;
        client->request("chat", "echo", echoParams(), echoData(), tally.callback());
        if (!tally.wait(60000))
            return -1;
        return tally.lastError();
    }
    bool pluginEcho() { return channel->send(30, payload, 0) != 0 && awaitMessages(receiver, 1); }
    bool bareEcho() { return echo->roundTrip(); }
};

double percentile(std::vector<double> values, double at)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(double(values.size()) * at))];
}

void RoundTrip(benchmark::State& state)
{
    LongConnRun run;
    if (!run.start()) {
        state.SkipWithError(qPrintable(run.error));
        return;
    }
    const int rounds = perf::pick(1000, 30);
    std::vector<double> moduleUs, pluginUs, echoUs;
    auto timed = [](std::vector<double>& us, auto request) {
        const auto t0 = Clock::now();
        const bool ok = request();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        return ok;
    };
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const bool ok = timed(moduleUs, [&] { return run.moduleEcho() == 0; })
                && timed(pluginUs, [&] { return run.pluginEcho(); })
                && timed(echoUs, [&] { return run.bareEcho(); });
            if (!ok) {
                state.SkipWithError("an answer is missing");
                return;
            }
        }
    }
    state.counters["module_us"] = percentile(moduleUs, 0.5);
    state.counters["plugin_us"] = percentile(pluginUs, 0.5);
    state.counters["echo_us"] = percentile(echoUs, 0.5);
    state.counters["module_p99_us"] = percentile(moduleUs, 0.99);
    state.counters["plugin_p99_us"] = percentile(pluginUs, 0.99);
    state.counters["echo_p99_us"] = percentile(echoUs, 0.99);
    state.counters["module_added_us"] = percentile(moduleUs, 0.5) - percentile(pluginUs, 0.5);
    state.counters["client_cpu"] = run.placement.client;
    state.counters["service_cpu"] = run.placement.service;
}
BENCHMARK(RoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Throughput(benchmark::State& state)
{
    LongConnRun run;
    if (!run.start()) {
        state.SkipWithError(qPrintable(run.error));
        return;
    }
    const int inFlight = perf::pick(2000, 200);
    const int rounds = perf::pick(5, 1);
    double moduleSeconds = 0;
    double pluginSeconds = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            auto throughModule = [&] {
                QElapsedTimer clock;
                clock.start();
                perf::ResultTally tally(inFlight);
                for (int i = 0; i < inFlight; ++i)
                    run.client->request("chat", "echo", echoParams(), echoData(), tally.callback());
                const bool ok = tally.wait(120000) && tally.errors() == 0;
                moduleSeconds += double(clock.nsecsElapsed()) / 1e9;
                return ok;
            };
            auto throughPlugin = [&] {
                QElapsedTimer clock;
                clock.start();
                bool ok = true;
                for (int i = 0; i < inFlight && ok; ++i)
                    ok = run.channel->send(30, run.payload, 0) != 0;
                ok = ok && awaitMessages(run.receiver, inFlight);
                pluginSeconds += double(clock.nsecsElapsed()) / 1e9;
                return ok;
            };
            bool moduleOk = true;
            bool pluginOk = true;
            if (round % 2 == 0) {
                moduleOk = throughModule();
                pluginOk = moduleOk && throughPlugin();
            } else {
                pluginOk = throughPlugin();
                moduleOk = pluginOk && throughModule();
            }
            if (!moduleOk || !pluginOk) {
                state.SkipWithError(moduleOk ? "the plug-in's answers are missing"
                                             : "the module's answers are missing");
                return;
            }
        }
    }
    state.counters["module_msgs_per_s"] = double(inFlight) * rounds / moduleSeconds;
    state.counters["plugin_msgs_per_s"] = double(inFlight) * rounds / pluginSeconds;
    state.counters["in_flight"] = inFlight;
    state.counters["client_cpu"] = run.placement.client;
    state.counters["service_cpu"] = run.placement.service;
}
BENCHMARK(Throughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
