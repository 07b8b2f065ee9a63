// Request engine: packing and signing, header-name conversion, section dispatch, and the memory a
// registered request holds. Run with scripts/bench.sh --benchmark_filter=Engine
#include "common/headernames.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "push/zoaitcpapi.h"
#include "tests/support/fakepushagent.h"
#include "tests/support/faketransports.h"

#include <QtCore/QJsonObject>
#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

// Log lines are built as in production but not written: the sink would be what is measured.
void quietHost()
{
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    // Set before a benchmark packs or signs anything, and the same on every run, so the signing
    // work does not vary between runs.
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/tcp_sign_key"), QStringLiteral("K").repeated(32));
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/tcp_access_id"), QStringLiteral("A").repeated(32));
}

// Only the id differs between calls, so requests built from these parameters have the same shape
// and their figures can be compared.
QJsonObject chatParams(const QString& id)
{
    return QJsonObject { { QStringLiteral("request_id"), id },
        { QStringLiteral("component"), QStringLiteral("writer") },
        { QStringLiteral("api_ver"), QStringLiteral("v2") }, { QStringLiteral("use_sse"), true },
        { QStringLiteral("api_header"),
            QJsonObject { { QStringLiteral("X-Cells"), QStringLiteral("A1:B2") },
                { QStringLiteral("X-Ui-Position"), QStringLiteral("side") } } } };
}

void EnginePackAndSign(benchmark::State& state)
{
    quietHost();
    // Inputs are built once, outside the timed loop. The benchmark argument is the length of the
    // text in characters, so the three sizes show how the cost grows with the body.
    const QJsonObject params = chatParams(QStringLiteral("bench-1"));
    const QJsonObject data { { QStringLiteral("text"),
        QString(static_cast<int>(state.range(0)), QLatin1Char('x')) } };
    for (auto _ : state) {
        // Packed anew on each pass, so signing always starts from the headers pack() has just made
        // and not from a set that was already handed to addSignature().
        ZoAiChat::RequestInfo request = ZoAiChatClientImpl::pack("chat_event", "ask", params, data);
        benchmark::DoNotOptimize(ZoAiChat::TcpApi::addSignature(request.header, request));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EnginePackAndSign)->Arg(64)->Arg(4096)->Arg(65536);

void EngineConvertHeaderNames(benchmark::State& state)
{
    ZoAiChat::HeaderSet envelope { { "client_type", "qel-pc" }, { "device_id", "0123456789abcdef" },
        { "client_ver", "12.1.0.17" }, { "client_chan", "00042" }, { "client_lang", "zh_CN" },
        { "event_type", "chat_event" }, { "component", "writer" }, { "api_ver", "v2" },
        { "request_id", "1700000000000_1.23_9f0c2ab3e51d" }, { "X-HeartBeat", "true" } };
    // The numbered names are all distinct, so the set grows by exactly the argument: 10 fixed
    // headers plus 20 extra make 30.
    for (int i = 0; i < state.range(0); ++i)
        envelope.emplace("extra_" + std::to_string(i), "value");
    for (auto _ : state) {
        // The second conversion takes the first one's output, so both directions run on each pass
        // and neither can be optimised away.
        ZoAiChat::HeaderSet http
            = ZoAiChat::convertHeaderNames(envelope, ZoAiChat::HeaderNameDirection::EnvelopeToHttp);
        benchmark::DoNotOptimize(
            ZoAiChat::convertHeaderNames(http, ZoAiChat::HeaderNameDirection::HttpToEnvelope));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("round trip = 2 items");
}
BENCHMARK(EngineConvertHeaderNames)->Arg(0)->Arg(20)->Arg(200);

// A minimal request that skips pack(), for the benchmarks that call registerRequest() directly.
ZoAiChat::RequestInfo benchRequest(const QString& id)
{
    ZoAiChat::RequestInfo request;
    request.requestId = id;
    request.action = QStringLiteral("ask");
    request.header["component"] = "writer";
    return request;
}

// One request answered in state.range(0) sections, the last one final; per section figures.
void dispatch(benchmark::State& state, bool reversed)
{
    quietHost();
    ZoAiChatClientImpl engine(nullptr);
    const unsigned n = static_cast<unsigned>(state.range(0));
    const QString id = QStringLiteral("bench-dispatch");
    const QJsonValue value = QJsonObject { { QStringLiteral("data"),
        QJsonObject { { QStringLiteral("text"), QStringLiteral("chunk") } } } };
    std::size_t delivered = 0;
    for (auto _ : state) {
        // Every pass registers the same id again, so it counts on the final section of the
        // previous pass having ended that request.
        engine.registerRequest(
            benchRequest(id),
            [&delivered](QJsonValue, bool) {
                ++delivered;
                // False asks for more results; true before the final one would dismiss the
                // request.
                return false;
            },
            600000);
        for (unsigned i = 1; i <= n; ++i) {
            // Sections are numbered from 1 and the final flag stays with section n, not with the
            // last call. For n = 10 the reversed run hands over 10 first, already marked final,
            // and 1 last.
            const unsigned index = reversed ? n + 1 - i : i;
            engine.addResultSection(id, index, value, index == n, 100);
        }
    }
    // No event loop runs in this function, so the callbacks have to happen inside the engine
    // calls. Three passes of 10 sections must give 30 deliveries; with any other count the
    // per-section figure would be meaningless.
    if (delivered != static_cast<std::size_t>(state.iterations()) * n)
        state.SkipWithError("not every section was delivered");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void EngineDispatchInOrder(benchmark::State& state)
{
    dispatch(state, false);
}
// Runs 1, 10, 100, 1000 and 10000 sections. As items are sections, a cost per item that rises with
// the size means dispatch is not linear.
BENCHMARK(EngineDispatchInOrder)->RangeMultiplier(10)->Range(1, 10000);

void EngineDispatchReversed(benchmark::State& state)
{
    dispatch(state, true);
}
BENCHMARK(EngineDispatchReversed)->RangeMultiplier(10)->Range(1, 10000);

// Returns free heap memory to the system, then reads the bytes in allocated chunks. mallinfo2()
// has size_t fields, which do not wrap on large heaps as the int fields of mallinfo() do.
std::size_t heapInUse()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Memory held per request with 10,000 in flight: the whole request entry (envelope, signature,
// registry record with its started timer, send-buffer copy), and the registry record alone.
void EngineMemoryPerRequest(benchmark::State& state)
{
    quietHost();
    constexpr int kInFlight = 10000;
    const bool wholeEntry = state.range(0) != 0;
    double perRequest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // An agent that is not connected: the requests stay in the send buffer.
        FakePushAgent agent;
        // Allocated by hand so that it can be deleted with the clock stopped, and before the agent
        // its transports point to goes out of scope.
        auto* engine = new ZoAiChatClientImpl(nullptr, fakeTransports(&agent));
        const QJsonObject data { { QStringLiteral("text"),
            QStringLiteral("How do I sum a column?") } };
        std::vector<ZoAiChat::RequestInfo> requests;
        std::vector<QJsonObject> params;
        for (int i = 0; i < kInFlight; ++i) {
            // The counter is written as 12 hexadecimal digits padded with zeros, so 255 ends in
            // 0000000000ff. Each id must be unique for all the requests to be in flight together.
            const QString id
                = QStringLiteral("1700000000000_1.23_%1").arg(i, 12, 16, QLatin1Char('0'));
            if (wholeEntry)
                params.push_back(chatParams(id));
            else
                requests.push_back(benchRequest(id));
        }
        // Read after all inputs exist. They stay alive past the second reading, so their own
        // memory cancels out of the difference.
        const std::size_t before = heapInUse();
        state.ResumeTiming();
        for (int i = 0; i < kInFlight; ++i) {
            if (wholeEntry)
                engine->request("chat_event", "ask", params[static_cast<std::size_t>(i)], data,
                    [](QJsonValue, bool) { return false; });
            else
                engine->registerRequest(
                    requests[static_cast<std::size_t>(i)], [](QJsonValue, bool) { return false; },
                    600000);
        }
        state.PauseTiming();
        const std::size_t after = heapInUse();
        // Converted to double before subtracting, because an unsigned difference would wrap if the
        // heap had shrunk. Growth of 25,000,000 bytes over 10,000 requests gives 2,500 each. Each
        // pass overwrites the value, so the counter reports the last one.
        perRequest = (static_cast<double>(after) - static_cast<double>(before)) / kInFlight;
        // Dividing by kInFlight is only right if every request is still registered at the second
        // reading.
        if (engine->requestIds().size() != kInFlight)
            state.SkipWithError("requests went missing");
        delete engine;
        state.ResumeTiming();
    }
    state.counters["bytes_per_request"] = perRequest;
    state.SetItemsProcessed(state.iterations() * kInFlight);
    state.SetLabel(wholeEntry ? "request entry" : "registry record");
}
BENCHMARK(EngineMemoryPerRequest)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
