// CPU time per event of an HTTPS event stream, the client's whole process less the stream server's
// thread, results delivered on a real home thread. The server (StreamServer) writes each whole
// stream at once, so that the pace is the client's. Contenders, each a whole stream of N events of
// about 300 bytes, taking turns in a rotating order:
//   module_off       the module, log off
//   module_info      the module at the default info level, with the log file and usage-event file
//   module_v5_off    enable_v5 (AES-GCM body and answers), log off
//   module_v5_info   enable_v5 at info level with the files
//   module_off_qt    the module through Qt's transport, log off
//   bare             the limit: a bare QNetworkAccessManager reader on the application thread that
//                    parses each event with QJsonDocument and hands its "data" to the home thread,
//                    one queued call per event
//   bare_coalesced   the same reader with one queued call per read, carrying every event of it
// Counters: "<contender>_us" CPU µs per event, "<contender>_cs" context switches per event,
// "event_bytes" the size of one event and "events_per_read" the events that one read of the bare
// reader carried on average.
#include "api/homethread.h"
#include "completion.h"
#include "moduleclient.h"
#include "moduleprofile.h"
#include "perfsize.h"
#include "processcpu.h"
#include "resulttally.h"
#include "streamserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVector>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <benchmark/benchmark.h>
#include <memory>
#include <vector>

using perf::ModuleProfile;

namespace {

// With the unit around it ({"code":0,"data":{"content":...,"content_seq":N,"msg_finished":false},
// "msg":"ok"}) and "data:" before it, an event of about 300 bytes.
const QString kText = QStringLiteral("every streamed word of an answer ").repeated(6).left(210);

QJsonObject streamData(int events)
{
    return QJsonObject { { QStringLiteral("action"), QStringLiteral("echo") },
        { QStringLiteral("text"), kText }, { QStringLiteral("sections"), events },
        { QStringLiteral("stream"), true } };
}

struct StreamRun
{
    perf::StreamServer server;
    zoai::test::HomeThread home;
    QNetworkAccessManager bare; // the limit's manager, on the application thread
    std::unique_ptr<perf::ModuleClient> client; // home thread: home

    bool start()
    {
        if (!server.started())
            return false;
        ModuleProfile::useHttpServer(server.baseUrl());
        bare.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        client = std::make_unique<perf::ModuleClient>(&home);
        return true;
    }
};

bool moduleStream(StreamRun& run, bool v5, int events)
{
    QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("timeout_ms"), 60000 } };
    params.insert(v5 ? QStringLiteral("enable_v5") : QStringLiteral("privatization"), true);
    perf::ResultTally tally;
    run.client->request("chat", "chat", params, streamData(events), tally.callback());
    return tally.wait(120000) && tally.errors() == 0 && tally.results() == events;
}

/// What the bare reader's home thread does with an event: what a caller does with a result.
struct BareTally
{
    std::atomic<int> results { 0 };
    std::atomic<int> errors { 0 };
    perf::Completion done;

    void deliver(const QJsonValue& data)
    {
        results.fetch_add(1, std::memory_order_relaxed);
        const QJsonObject object = data.toObject();
        if (object.value(QLatin1String("code")).toInt() != 0)
            errors.fetch_add(1, std::memory_order_relaxed);
        if (object.value(QLatin1String("msg_finished")).toBool())
            done.done();
    }
};

/// The "data:" lines of the event in buffer[from, end), joined as the event-stream format says.
QByteArray eventData(const QByteArray& buffer, int from, int end)
{
    QByteArray data;
    bool first = true;
    for (int line = from; line < end;) {
        int lineEnd = buffer.indexOf('\n', line);
        if (lineEnd < 0 || lineEnd > end)
            lineEnd = end;
        if (lineEnd - line >= 5 && qstrncmp(buffer.constData() + line, "data:", 5) == 0) {
            int at = line + 5;
            if (at < lineEnd && buffer.at(at) == ' ')
                ++at;
            if (!first)
                data += '\n';
            data.append(buffer.constData() + at, lineEnd - at);
            first = false;
        }
        line = lineEnd + 1;
    }
    return data;
}

/// The bytes of an event and the events of a read, as the bare reader saw them.
struct StreamShape
{
    double eventBytes = 0;
    double eventsPerRead = 0;
};

bool bareStream(StreamRun& run, bool coalesced, int events, StreamShape* shape = nullptr)
{
    auto tally = std::make_shared<BareTally>();
    QNetworkRequest request(QUrl(run.server.baseUrl() + QStringLiteral("/api/v1/chat")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply
        = run.bare.post(request, QJsonDocument(streamData(events)).toJson(QJsonDocument::Compact));
    QByteArray buffer;
    qint64 total = 0;
    int reads = 0;
    bool broken = false;
    auto take = [&] {
        const QByteArray in = reply->readAll();
        reads += in.isEmpty() ? 0 : 1;
        total += in.size();
        buffer += in;
        QVector<QJsonValue> batch;
        int from = 0;
        for (int end; (end = buffer.indexOf("\n\n", from)) >= 0; from = end + 2) {
            QJsonParseError error {};
            const QJsonDocument doc = QJsonDocument::fromJson(eventData(buffer, from, end), &error);
            if (error.error != QJsonParseError::NoError) {
                broken = true;
                continue;
            }
            const QJsonValue data = doc.object().value(QLatin1String("data"));
            if (coalesced)
                batch.append(data);
            else
                run.home.post([tally, data] { tally->deliver(data); });
        }
        buffer.remove(0, from);
        if (!batch.isEmpty())
            run.home.post([tally, batch = std::move(batch)] {
                for (const QJsonValue& data : batch)
                    tally->deliver(data);
            });
    };
    perf::Completion finished;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] {
        take();
        finished.done();
        // A reply that ends without its last event ends the wait too.
        if (reply->error() != QNetworkReply::NoError)
            tally->done.done();
    });
    const bool delivered = tally->done.wait(120000);
    finished.wait(10000);
    const bool ok = delivered && !broken && reply->error() == QNetworkReply::NoError
        && tally->errors.load() == 0 && tally->results.load() == events;
    delete reply;
    if (shape && events > 0 && reads > 0)
        *shape = StreamShape { double(total) / events, double(events) / reads };
    return ok;
}

struct Contender
{
    const char* name;
    ModuleProfile::Log log;
    const char* transport;
    std::function<bool(StreamRun&, int)> run;
};

struct Spent
{
    perf::ProcessCpu used;
    int events = 0;
};

void StreamPerEvent(benchmark::State& state)
{
    StreamRun run;
    if (!run.start()) {
        state.SkipWithError("no stream server");
        return;
    }
    const int events = perf::pick(5000, 200);
    const int rounds = perf::pick(3, 1);
    using Log = ModuleProfile::Log;
    std::vector<Contender> contenders {
        { "module_off", Log::Off, "curl",
            [](StreamRun& r, int n) {
                return moduleStream(r, false, n);
            } },
        { "module_info", Log::InfoToFiles, "curl",
            [](StreamRun& r, int n) {
                return moduleStream(r, false, n);
            } },
        { "module_v5_off", Log::Off, "curl",
            [](StreamRun& r, int n) {
                return moduleStream(r, true, n);
            } },
        { "module_v5_info", Log::InfoToFiles, "curl",
            [](StreamRun& r, int n) {
                return moduleStream(r, true, n);
            } },
        { "module_off_qt", Log::Off, "qt",
            [](StreamRun& r, int n) {
                return moduleStream(r, false, n);
            } },
        { "bare", Log::Off, "curl",
            [](StreamRun& r, int n) {
                return bareStream(r, false, n);
            } },
        { "bare_coalesced", Log::Off, "curl",
            [](StreamRun& r, int n) {
                return bareStream(r, true, n);
            } },
    };
    std::vector<Spent> spent(contenders.size());
    auto turn = [&](std::size_t which, int n, bool counted) {
        const Contender& c = contenders[which];
        ModuleProfile::setLog(c.log);
        ModuleProfile::setTransport(c.transport);
        const perf::ProcessCpu before = perf::ProcessCpu::now();
        const double serverBefore = run.server.cpuNs();
        const bool ok = c.run(run, n);
        if (c.log != Log::Off)
            ModuleProfile::flushLog();
        if (counted) {
            perf::ProcessCpu used = perf::ProcessCpu::now() - before;
            used.ns -= run.server.cpuNs() - serverBefore;
            spent[which].used += used;
            spent[which].events += n;
        }
        return ok;
    };
    // Connections, the v5 key and the log files are made before anything is counted.
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        if (!turn(i, 20, false)) {
            state.SkipWithError(
                (std::string(contenders[i].name) + ": the first stream failed").c_str());
            return;
        }
    }
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t i = 0; i < contenders.size(); ++i) {
                const std::size_t which = (i + std::size_t(round)) % contenders.size();
                if (!turn(which, events, true)) {
                    state.SkipWithError(
                        (std::string(contenders[which].name) + ": a stream failed").c_str());
                    return;
                }
            }
        }
    }
    ModuleProfile::setLog(Log::Off);
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        const std::string name = contenders[i].name;
        state.counters[name + "_us"] = spent[i].used.ns / 1000.0 / spent[i].events;
        state.counters[name + "_cs"] = spent[i].used.switches / spent[i].events;
    }
    StreamShape shape;
    if (bareStream(run, false, events, &shape)) {
        state.counters["event_bytes"] = shape.eventBytes;
        state.counters["events_per_read"] = shape.eventsPerRead;
    }
}
BENCHMARK(StreamPerEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
