// Long connection: serialising the event payload against a plain copy of the same bytes, and the
// engine's cost per answer message (parse, order, dispatch) for answers of 1, 10 and 1,000
// sections arriving shuffled. Run with scripts/bench.sh --benchmark_filter=LongConn
#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "push/zoaipayload.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// Log lines are built as in production but not written: the sink would be what is measured.
void quietHost()
{
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("off"));
}

// A signed envelope's header set, about as large as the real one.
std::map<std::string, std::string> envelopeHeader()
{
    return { { "api_ver", "v2" }, { "client_chan", "00001.00000001" }, { "client_lang", "en_US" },
        { "client_type", "qel-pc" }, { "client_ver", "12.1.0.17" }, { "component", "writer" },
        { "content_md5", std::string(32, 'a') },
        { "device_id", "UUID-5C8B0D1E-3A8E-4F7B-9D2A-6B1C0E4F9A77" },
        { "request_id", "6a2f0c4e-1b7d-4e8a-9c3f-2d5b7a9e1f04" }, { "sign", std::string(40, 'b') },
        { "timestamp", "1766400000000" } };
}

void LongConnSerializePayload(benchmark::State& state)
{
    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.header = envelopeHeader();
    payload.event_data.assign(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        QByteArray bytes = serializePayload(payload);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LongConnSerializePayload)->Arg(1024)->Arg(std::int64_t { 64 } * 1024);

// The floor: one copy of the bytes the serialised payload holds.
void LongConnPlainCopy(benchmark::State& state)
{
    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.header = envelopeHeader();
    payload.event_data.assign(static_cast<std::size_t>(state.range(0)), 'x');
    const QByteArray serialised = serializePayload(payload);
    for (auto _ : state) {
        QByteArray bytes(serialised.constData(), serialised.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LongConnPlainCopy)->Arg(1024)->Arg(std::int64_t { 64 } * 1024);

// One answer of n sections in a fixed shuffled order, the last one final; each iteration
// registers the request and feeds every message through onAgentMessage. Time is per message.
void LongConnAnswerMessages(benchmark::State& state)
{
    quietHost();
    const int sections = static_cast<int>(state.range(0));
    ZoAiChatClientImpl engine(nullptr);
    const QString id = QStringLiteral("bench-answer");
    ZoAiChat::RequestInfo request;
    request.requestId = id;
    request.header = { { "request_id", id.toStdString() }, { "component", "writer" } };
    request.action = QStringLiteral("ask");

    std::vector<ai_notify::protocol::MessageItem> messages;
    for (int seq = 1; seq <= sections; ++seq) {
        ai_notify::protocol::MessageItem item;
        item.header = { { "request_id", id.toStdString() },
            { "response_order_seq", std::to_string(seq) }, { "status", "200" } };
        if (seq == sections)
            item.header["response_finished"] = "true";
        const QJsonObject body { { QStringLiteral("code"), 0 },
            { QStringLiteral("msg"), QStringLiteral("ok") },
            { QStringLiteral("data"),
                QJsonObject { { QStringLiteral("content_seq"), seq - 1 },
                    { QStringLiteral("text"), QStringLiteral("token ").repeated(8) } } } };
        item.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        messages.push_back(std::move(item));
    }
    std::mt19937 shuffler(7);
    std::shuffle(messages.begin(), messages.end(), shuffler);

    qint64 delivered = 0;
    for (auto _ : state) {
        engine.registerRequest(
            request,
            [&delivered](QJsonValue, bool) {
                ++delivered;
                return false;
            },
            60000);
        for (const ai_notify::protocol::MessageItem& item : messages)
            engine.onAgentMessage(item);
    }
    if (delivered != state.iterations() * sections || !engine.requestIds().isEmpty())
        state.SkipWithError("sections went missing");
    state.SetItemsProcessed(state.iterations() * sections);
    state.counters["per_message"] = benchmark::Counter(double(state.iterations() * sections),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(LongConnAnswerMessages)->Arg(1)->Arg(10)->Arg(1000);

} // namespace
