// The module under load, through its public interface, against the reference service as a process
// of its own:
//
// RequestCall  wall time of one request() call on the application thread, where it runs the
//              engine's entry at once: a long-connection request while connected
//              ("longconn_request_us") and an HTTP POST with its body encrypted and signed
//              ("http_request_us"); medians over batches of calls made back to back that take
//              turns (means: "*_mean_us"), the answers waited for after each batch, outside the
//              timing. And the same as single calls, each made on an idle kept-alive connection
//              once the answer of the one before is in: "longconn_single_us", "http_single_us",
//              and an enable_v5 POST (a fresh AES-GCM key wrapped with the service's RSA key):
//              "http_v5_single_us".
// InFlight     the CPU time per event of an HTTPS stream (log off, results on a real home thread,
//              from the stream server that writes each stream at once, its thread's CPU time
//              subtracted) with only itself in flight ("one_us") and again with N long-connection
//              requests in flight that the reference service holds unanswered ("many_us"); and the
//              heap those N hold beyond the connected, empty engine, per request
//              ("longconn_bytes"). The N requests end when the service goes (their connection
//              drops) after the figures are taken.
// ActiveInFlight the CPU time per event of N HTTPS streams of E events each (log off, results on a
//              real home thread, the stream server's thread subtracted), all made at once and all
//              active: they stream as their turn on the client's connections to the host comes
//              ("many_us"), beside the same streams made one at a time with only themselves in
//              flight, before and after ("one_us").
#include "api/homethread.h"
#include "heapinuse.h"
#include "moduleclient.h"
#include "moduleprofile.h"
#include "perfsize.h"
#include "processcpu.h"
#include "refserviceprocess.h"
#include "resulttally.h"
#include "streamserver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonObject>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

using perf::ModuleProfile;

namespace {

using Clock = std::chrono::steady_clock;

const QString kText = QStringLiteral("every streamed word of an answer ").repeated(6).left(210);

QJsonObject longConnParams()
{
    return QJsonObject { { QStringLiteral("timeout_ms"), 600000 } };
}

QJsonObject httpParams()
{
    return QJsonObject { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("timeout_ms"), 600000 } };
}

QJsonObject echoData(const QString& text)
{
    return QJsonObject { { QStringLiteral("action"), QStringLiteral("echo") },
        { QStringLiteral("text"), text } };
}

/// Sends one long-connection echo and waits for its answer; after an earlier run in this process
/// the plug-in may still hold that run's connection, which went with its service, so the first
/// requests are tried again until the plug-in has reconnected (bounded).
bool connectedEcho(perf::ModuleClient& client)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        perf::ResultTally tally;
        client.request(
            "chat", "echo", longConnParams(), echoData(QStringLiteral("hello")), tally.callback());
        if (tally.wait(60000) && tally.errors() == 0)
            return true;
        if (clock.elapsed() > 60000)
            return false;
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mean(const std::vector<double>& values)
{
    return values.empty()
        ? 0
        : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

void RequestCall(benchmark::State& state)
{
    perf::RefServiceProcess service;
    QString error;
    if (!service.start(error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    ModuleProfile::useService(service.baseUrl());
    perf::ModuleClient client;
    const int batch = perf::pick(1000, 100);
    const int singles = perf::pick(100, 10);
    const int rounds = perf::pick(3, 1);
    std::vector<double> longConnUs, httpUs;
    // One batch of request() calls, each timed alone; then every answer waited for.
    auto calls = [&](std::vector<double>* us, const QJsonObject& params, const QJsonObject& data) {
        perf::ResultTally tally(batch);
        for (int i = 0; i < batch; ++i) {
            const auto t0 = Clock::now();
            client.request("chat", "echo", params, data, tally.callback());
            if (us)
                us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return tally.wait(120000) && tally.errors() == 0;
    };
    // One call at a time, each on an idle kept-alive connection: the answer of the one before is
    // in before the next call is made (and timed).
    auto single = [&](std::vector<double>& us, const QJsonObject& params, const QJsonObject& data) {
        for (int i = 0; i < singles; ++i) {
            perf::ResultTally tally;
            const auto t0 = Clock::now();
            client.request("chat", "echo", params, data, tally.callback());
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (!tally.wait(30000) || tally.errors() != 0)
                return false;
        }
        return true;
    };
    QJsonObject v5Params = httpParams();
    v5Params.insert(QStringLiteral("enable_v5"), true);
    const QJsonObject data = echoData(QStringLiteral("how long does request() take?"));
    std::vector<double> oneLongConnUs, oneHttpUs, oneV5Us, ignored;
    if (!connectedEcho(client) || !calls(nullptr, httpParams(), data)
        || !single(ignored, v5Params, data)) {
        state.SkipWithError("no first answer");
        return;
    }
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const bool ok = round % 2 == 0
                ? calls(&longConnUs, longConnParams(), data) && calls(&httpUs, httpParams(), data)
                : calls(&httpUs, httpParams(), data) && calls(&longConnUs, longConnParams(), data);
            const bool singleOk = single(oneLongConnUs, longConnParams(), data)
                && single(oneHttpUs, httpParams(), data) && single(oneV5Us, v5Params, data);
            if (!ok || !singleOk) {
                state.SkipWithError("answers are missing");
                return;
            }
        }
    }
    state.counters["longconn_request_us"] = median(longConnUs);
    state.counters["http_request_us"] = median(httpUs);
    state.counters["longconn_request_mean_us"] = mean(longConnUs);
    state.counters["http_request_mean_us"] = mean(httpUs);
    state.counters["longconn_single_us"] = median(oneLongConnUs);
    state.counters["http_single_us"] = median(oneHttpUs);
    state.counters["http_v5_single_us"] = median(oneV5Us);
}
BENCHMARK(RequestCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

QJsonObject streamParams()
{
    return QJsonObject { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("privatization"), true }, { QStringLiteral("timeout_ms"), 600000 } };
}

QJsonObject streamData(int events)
{
    QJsonObject data = echoData(kText);
    data.insert(QStringLiteral("sections"), events);
    data.insert(QStringLiteral("stream"), true);
    return data;
}

/// CPU time per event of `rounds` HTTPS streams of `events` events each, one after the other,
/// the server's less.
double streamCpuUs(
    perf::ModuleClient& client, const perf::StreamServer& server, int events, int rounds, bool* ok)
{
    const QJsonObject params = streamParams();
    const QJsonObject data = streamData(events);
    double ns = 0;
    for (int round = 0; round < rounds && *ok; ++round) {
        perf::ResultTally tally;
        const perf::ProcessCpu before = perf::ProcessCpu::now();
        const double serverBefore = server.cpuNs();
        client.request("chat", "chat", params, data, tally.callback());
        *ok = tally.wait(120000) && tally.errors() == 0 && tally.results() == events;
        ns += (perf::ProcessCpu::now() - before).ns - (server.cpuNs() - serverBefore);
    }
    return ns / 1000.0 / (double(events) * rounds);
}

void InFlight(benchmark::State& state)
{
    perf::RefServiceProcess service;
    QString error;
    if (!service.start(error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    perf::StreamServer streams;
    if (!streams.started()) {
        state.SkipWithError("no stream server");
        return;
    }
    ModuleProfile::useService(service.baseUrl());
    ModuleProfile::useHttpServer(streams.baseUrl());
    zoai::test::HomeThread home;
    perf::ModuleClient streaming(&home);
    perf::ModuleClient holding;
    const int held = perf::pick(10000, 500);
    const int events = perf::pick(5000, 200);
    const int rounds = perf::pick(2, 1);
    bool ok = connectedEcho(holding);
    streamCpuUs(streaming, streams, 20, 1, &ok);
    if (!ok) {
        state.SkipWithError("no first answer");
        return;
    }
    // The service answers the held requests after a minute; every figure is in long before.
    QJsonObject heldData = echoData(QStringLiteral("held"));
    heldData.insert(QStringLiteral("delay_ms"), 60000);
    perf::ResultTally heldTally(held);
    for (auto _ : state) {
        const double one = streamCpuUs(streaming, streams, events, rounds, &ok);
        QCoreApplication::processEvents();
        const double heap0 = perf::heapInUse();
        for (int i = 0; i < held; ++i)
            holding.request("chat", "echo", longConnParams(), heldData, heldTally.callback());
        // Answered on the same connection after the held ones: once it is in, the service has
        // read every one of them, and every send has left the client.
        ok = ok && connectedEcho(holding);
        QCoreApplication::processEvents();
        const double heap1 = perf::heapInUse();
        const double many = streamCpuUs(streaming, streams, events, rounds, &ok);
        if (!ok || heldTally.results() != 0) {
            state.SkipWithError(ok ? "held requests were answered early" : "a stream failed");
            break;
        }
        state.counters["one_us"] = one;
        state.counters["many_us"] = many;
        state.counters["longconn_bytes"] = (heap1 - heap0) / held;
    }
    state.counters["in_flight"] = held;
    // Their connection goes with the service: the held requests end with an error each.
    service.stop();
    if (!heldTally.wait(120000))
        state.SkipWithError("held requests did not end when their connection dropped");
}
BENCHMARK(InFlight)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/// CPU time per event of `count` HTTPS streams of `events` events each, all made at once and
/// waited for together, the server's less.
double manyStreamsCpuUs(
    perf::ModuleClient& client, const perf::StreamServer& server, int events, int count, bool* ok)
{
    const QJsonObject params = streamParams();
    const QJsonObject data = streamData(events);
    perf::ResultTally tally(count);
    const perf::ProcessCpu before = perf::ProcessCpu::now();
    const double serverBefore = server.cpuNs();
    for (int i = 0; i < count; ++i)
        client.request("chat", "chat", params, data, tally.callback());
    *ok = *ok && tally.wait(600000) && tally.errors() == 0 && tally.results() == count * events;
    const double ns = (perf::ProcessCpu::now() - before).ns - (server.cpuNs() - serverBefore);
    return ns / 1000.0 / (double(events) * count);
}

void ActiveInFlight(benchmark::State& state)
{
    perf::StreamServer streams;
    if (!streams.started()) {
        state.SkipWithError("no stream server");
        return;
    }
    ModuleProfile::useHttpServer(streams.baseUrl());
    zoai::test::HomeThread home;
    perf::ModuleClient client(&home);
    const int active = perf::pick(10000, 200);
    const int events = perf::pick(10, 5);
    const int alone = perf::pick(300, 20);
    bool ok = true;
    streamCpuUs(client, streams, events, 3, &ok);
    if (!ok) {
        state.SkipWithError("no first answer");
        return;
    }
    for (auto _ : state) {
        // The requests alone before and after the crowd, so that a drifting machine weighs on both.
        const double before = streamCpuUs(client, streams, events, alone, &ok);
        const double many = manyStreamsCpuUs(client, streams, events, active, &ok);
        const double after = streamCpuUs(client, streams, events, alone, &ok);
        if (!ok) {
            state.SkipWithError("a stream failed");
            return;
        }
        state.counters["one_us"] = (before + after) / 2;
        state.counters["many_us"] = many;
    }
    state.counters["in_flight"] = active;
    state.counters["events_per_request"] = events;
}
BENCHMARK(ActiveInFlight)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
