// CPU time per event of an HTTPS event stream, the client's whole process less the stream server's
// thread, every result delivered on a real home thread (a second thread, not the application
// thread). The stream server (StreamServer) serves the stream as servers do, in one of two shapes:
//   StreamPerEvent/paced:0  the whole stream at once in 64 KiB writes: the pace is the client's
//   StreamPerEvent/paced:1  one event at a time with a gap between events: the client waits for
//                           every event and its home thread is woken for it
// Contenders, each a whole stream of N events of about 300 bytes, taking turns in a rotating order:
//   module_off       the module, log off
//   module_info      the module at the default info level, with the log file and usage-event file
//   module_v5_off    enable_v5 (AES-GCM body and answers), log off
//   module_v5_info   enable_v5 at info level with the files (whole streams only)
//   module_off_qt    the module through Qt's transport, log off (whole streams only)
//   curl             the limit: a bare libcurl reader on the application thread (one transfer on
//                    a multi handle, kept alive, driven by curl_multi_perform and curl_multi_poll)
//                    that cuts the events out of what libcurl hands it, parses each with
//                    QJsonDocument and hands their "data" to the same home thread, one queued call
//                    per wake-up carrying every event it brought
//   qnam             the same parse and hand-over behind a bare QNetworkAccessManager reader, one
//                    queued call per read
// Counters: "<contender>_us" CPU µs per event, "<contender>_cs" context switches per event,
// "event_bytes" the size of one event, "curl_events_per_read" and "qnam_events_per_read" the
// events that one hand-over of each bare reader carried on average.
#include "api/homethread.h"
#include "barecurlpost.h"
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
#include <algorithm>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <memory>
#include <utility>
#include <vector>

using perf::ModuleProfile;

namespace {

// With the unit around it ({"code":0,"data":{"content":...,"content_seq":N,"msg_finished":false},
// "msg":"ok"}) and "data:" before it, an event of about 300 bytes.
const QString kText = QStringLiteral("every streamed word of an answer ").repeated(6).left(210);
// The gap between the events of a paced stream.
constexpr int kGapMs = 1;

QJsonObject streamData(int events, bool paced)
{
    QJsonObject data { { QStringLiteral("action"), QStringLiteral("echo") },
        { QStringLiteral("text"), kText }, { QStringLiteral("sections"), events },
        { QStringLiteral("stream"), true } };
    if (paced)
        data.insert(QStringLiteral("serve"), QStringLiteral("paced"));
    return data;
}

/// The bytes of an event and the events of a read, as a bare reader saw them.
struct StreamShape
{
    double eventBytes = 0;
    double eventsPerRead = 0;
};

struct StreamRun
{
    bool paced = false;
    perf::StreamServer server;
    zoai::test::HomeThread home;
    QNetworkAccessManager qnam; // the Qt reader's manager, on the application thread
    CURL* curl = nullptr; // the libcurl reader's transfer and its multi, kept for the connection
    CURLM* multi = nullptr;
    std::unique_ptr<perf::ModuleClient> client; // home thread: home
    StreamShape curlShape;
    StreamShape qnamShape;

    bool start()
    {
        if (!server.started())
            return false;
        ModuleProfile::useHttpServer(server.baseUrl());
        qnam.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        curl = curl_easy_init();
        multi = curl_multi_init();
        client = std::make_unique<perf::ModuleClient>(&home);
        return curl && multi;
    }
    ~StreamRun()
    {
        client.reset();
        if (curl)
            curl_easy_cleanup(curl);
        if (multi)
            curl_multi_cleanup(multi);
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
    run.client->request("chat", "chat", params, streamData(events, run.paced), tally.callback());
    return tally.wait(120000) && tally.errors() == 0 && tally.results() == events;
}

/// What a bare reader's home thread does with an event: what a caller does with a result.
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

/// The part both bare readers share: the body as it comes, cut into events, each parsed, and the
/// "data" of every event parsed since the last hand-over given to the home thread in one queued
/// call, once the reader has taken in what one wake-up brought.
class EventHandOver
{
public:
    EventHandOver(zoai::test::HomeThread& home, std::shared_ptr<BareTally> tally)
        : home(home)
        , tally(std::move(tally))
    { }

    void take(const char* bytes, qsizetype size)
    {
        if (size <= 0)
            return;
        total += size;
        buffer.append(bytes, int(size));
        int from = 0;
        for (int end; (end = buffer.indexOf("\n\n", from)) >= 0; from = end + 2) {
            QJsonParseError error {};
            const QJsonDocument doc = QJsonDocument::fromJson(eventData(buffer, from, end), &error);
            if (error.error != QJsonParseError::NoError) {
                broken = true;
                continue;
            }
            batch.append(doc.object().value(QLatin1String("data")));
        }
        buffer.remove(0, from);
    }

    void handOver()
    {
        if (batch.isEmpty())
            return;
        ++handOvers;
        home.post([t = tally, events = std::exchange(batch, {})] {
            for (const QJsonValue& data : events)
                t->deliver(data);
        });
    }

    bool isBroken() const { return broken; }
    StreamShape shape(int events) const
    {
        return handOvers > 0 && events > 0
            ? StreamShape { double(total) / events, double(events) / handOvers }
            : StreamShape {};
    }

private:
    zoai::test::HomeThread& home;
    std::shared_ptr<BareTally> tally;
    QByteArray buffer;
    QVector<QJsonValue> batch;
    qint64 total = 0;
    int handOvers = 0;
    bool broken = false;
};

bool delivered(BareTally& tally, int events)
{
    return tally.done.wait(120000) && tally.errors.load() == 0 && tally.results.load() == events;
}

bool qnamStream(StreamRun& run, int events)
{
    auto tally = std::make_shared<BareTally>();
    EventHandOver handOver(run.home, tally);
    QNetworkRequest request(QUrl(run.server.baseUrl() + QStringLiteral("/api/v1/chat")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = run.qnam.post(
        request, QJsonDocument(streamData(events, run.paced)).toJson(QJsonDocument::Compact));
    auto take = [&] {
        const QByteArray in = reply->readAll();
        handOver.take(in.constData(), in.size());
        handOver.handOver();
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
    const bool ok = delivered(*tally, events);
    finished.wait(10000);
    const bool fine = ok && !handOver.isBroken() && reply->error() == QNetworkReply::NoError;
    delete reply;
    run.qnamShape = handOver.shape(events);
    return fine;
}

size_t curlBody(char* bytes, size_t size, size_t count, void* handOver)
{
    const size_t bytesGiven = size * count;
    static_cast<EventHandOver*>(handOver)->take(bytes, qsizetype(bytesGiven));
    return bytesGiven;
}

bool curlStream(StreamRun& run, int events)
{
    auto tally = std::make_shared<BareTally>();
    EventHandOver handOver(run.home, tally);
    const QByteArray url = (run.server.baseUrl() + QStringLiteral("/api/v1/chat")).toUtf8();
    const QByteArray body
        = QJsonDocument(streamData(events, run.paced)).toJson(QJsonDocument::Compact);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    CURL* easy = run.curl;
    perf::prepareBarePost(easy, url, body, headers, &curlBody, &handOver);
    // Driven as an event loop would drive it: each perform takes in everything there is to read
    // (libcurl hands it over in pieces of up to 16 KiB), then one hand-over, then a wait.
    CURLcode code = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(run.multi, easy) == CURLM_OK) {
        int running = 1;
        while (running > 0) {
            const CURLMcode driven = curl_multi_perform(run.multi, &running);
            handOver.handOver();
            if (driven != CURLM_OK)
                break;
            if (running > 0)
                curl_multi_poll(run.multi, nullptr, 0, 1000, nullptr);
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(run.multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                code = message->data.result;
        curl_multi_remove_handle(run.multi, easy);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK || status != 200)
        tally->done.done();
    const bool ok = delivered(*tally, events) && code == CURLE_OK && !handOver.isBroken();
    run.curlShape = handOver.shape(events);
    return ok;
}

struct Contender
{
    const char* name;
    ModuleProfile::Log log;
    const char* transport;
    std::function<bool(StreamRun&, int)> run;
    bool inPaced = true;
};

struct Spent
{
    perf::ProcessCpu used;
    int events = 0;
};

void StreamPerEvent(benchmark::State& state)
{
    StreamRun run;
    run.paced = state.range(0) != 0;
    if (!run.start()) {
        state.SkipWithError("no stream server");
        return;
    }
    // A paced stream takes its events' gaps in wall time; fewer events give as many wake-ups.
    const int events = run.paced ? perf::pick(400, 20) : perf::pick(5000, 200);
    const int rounds = run.paced ? perf::pick(2, 1) : perf::pick(3, 1);
    using Log = ModuleProfile::Log;
    auto module = [](bool v5) {
        return [v5](StreamRun& r, int n) {
            return moduleStream(r, v5, n);
        };
    };
    std::vector<Contender> contenders {
        { "module_off", Log::Off, "curl", module(false) },
        { "module_info", Log::InfoToFiles, "curl", module(false) },
        { "module_v5_off", Log::Off, "curl", module(true) },
        { "module_v5_info", Log::InfoToFiles, "curl", module(true), false },
        { "module_off_qt", Log::Off, "qt", module(false), false },
        { "curl", Log::Off, "curl", curlStream },
        { "qnam", Log::Off, "curl", qnamStream },
    };
    if (run.paced) {
        contenders.erase(std::remove_if(contenders.begin(), contenders.end(),
                             [](const Contender& c) { return !c.inPaced; }),
            contenders.end());
        run.server.setPacing(kGapMs);
    }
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
        if (!turn(i, 5, false)) {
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
    run.server.setPacing(0);
    ModuleProfile::setLog(Log::Off);
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        const std::string name = contenders[i].name;
        state.counters[name + "_us"] = spent[i].used.ns / 1000.0 / spent[i].events;
        state.counters[name + "_cs"] = spent[i].used.switches / spent[i].events;
    }
    // The shapes of the last counted streams.
    state.counters["event_bytes"] = run.curlShape.eventBytes;
    state.counters["curl_events_per_read"] = run.curlShape.eventsPerRead;
    state.counters["qnam_events_per_read"] = run.qnamShape.eventsPerRead;
}
BENCHMARK(StreamPerEvent)
    ->ArgName("paced")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
