// The hand-over of results from the application thread to a client's home thread, alone: CPU time
// of the whole process and context switches per result, for bursts of 1, 16 and 256 results per
// application-thread event (one read of a stream carries about as many events as its burst). The
// home thread is a real QThread; contenders take turns in a rotating order:
//   coalesced   callbackToThread and the client's delivery queue, as the module hands results over
//   per_result  one queued call per result to an object on the home thread, the same callback
// Counters: "<contender>_us" CPU µs per result, "<contender>_cs" context switches per result,
// "ratio" coalesced over per_result. ZOAI_PERF_SMOKE=1 gives a small size.
#include "api/callbacktothread.h"
#include "api/homethread.h"
#include "api/zoaideliverytarget.h"
#include "bench/module/perfsize.h"
#include "bench/module/processcpu.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonObject>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace {

using ResultCallback = std::function<bool(QJsonValue, bool)>;

/// What the home thread does with a result: counts it, and wakes the producer after the last.
class Receiver
{
public:
    void expect(int n)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_expected = n;
        m_received = 0;
    }
    bool take(const QJsonValue& v)
    {
        benchmark::DoNotOptimize(v.toObject().size());
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_received == m_expected)
            m_all.notify_all();
        return false;
    }
    /// Blocks (no spinning, which would count as the hand-over's cost) until all have arrived.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_all.wait_for(
            lock, std::chrono::seconds(60), [this] { return m_received >= m_expected; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_all;
    int m_expected = 0;
    int m_received = 0;
};

void ApiHandOver(benchmark::State& state)
{
    const int burst = static_cast<int>(state.range(0));
    const int total = perf::pick(60000, 2048) / burst * burst;
    const int rounds = perf::pick(3, 1);
    zoai::test::HomeThread home;
    std::shared_ptr<ZoAiDeliveryTarget> target;
    std::unique_ptr<QObject> sink;
    home.run([&] {
        target = ZoAiDeliveryTarget::create();
        sink = std::make_unique<QObject>();
    });
    Receiver receiver;
    const ResultCallback callback = [&receiver](QJsonValue v, bool) {
        return receiver.take(v);
    };
    const QJsonValue result = QJsonObject { { QStringLiteral("data"),
        QJsonObject { { QStringLiteral("content"), QStringLiteral("word ").repeated(40) },
            { QStringLiteral("content_seq"), 1 } } } };

    const ResultCallback wrapper = callbackToThread(target, callback);
    // Each burst is handed over, then the application thread returns to its loop, as after a read.
    const std::function<void(int)> coalesced = [&](int i) {
        for (int k = 0; k < burst; ++k)
            wrapper(result, i + k + 1 == total);
    };
    const std::function<void(int)> perResult = [&](int i) {
        for (int k = 0; k < burst; ++k) {
            const bool finished = i + k + 1 == total;
            QMetaObject::invokeMethod(
                sink.get(), [&callback, result, finished] { callback(result, finished); },
                Qt::QueuedConnection);
        }
    };
    struct Contender
    {
        const char* name;
        const std::function<void(int)>* handOver;
        perf::ProcessCpu used;
        int results = 0;
    };
    Contender contenders[]
        = { { "coalesced", &coalesced, {}, 0 }, { "per_result", &perResult, {}, 0 } };
    auto turn = [&](Contender& c, int n, bool counted) {
        receiver.expect(n);
        const perf::ProcessCpu before = perf::ProcessCpu::now();
        for (int i = 0; i < n; i += burst) {
            (*c.handOver)(i);
            QCoreApplication::processEvents();
        }
        const bool ok = receiver.wait();
        if (counted) {
            c.used += perf::ProcessCpu::now() - before;
            c.results += n;
        }
        return ok;
    };
    for (auto _ : state) {
        for (Contender& c : contenders)
            if (!turn(c, burst * 4, false)) {
                state.SkipWithError("results did not arrive");
                return;
            }
        for (int round = 0; round < rounds; ++round)
            for (int j = 0; j < 2; ++j)
                if (!turn(contenders[(round + j) % 2], total, true)) {
                    state.SkipWithError("results did not arrive");
                    return;
                }
    }
    for (const Contender& c : contenders) {
        state.counters[std::string(c.name) + "_us"] = c.used.ns / 1e3 / c.results;
        state.counters[std::string(c.name) + "_cs"] = c.used.switches / c.results;
    }
    state.counters["ratio"] = (contenders[0].used.ns / contenders[0].results)
        / (contenders[1].used.ns / contenders[1].results);
    home.run([&] {
        target.reset();
        sink.reset();
    });
}
BENCHMARK(ApiHandOver)->Arg(1)->Arg(16)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
