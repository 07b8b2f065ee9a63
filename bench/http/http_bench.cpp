// HTTP road: the event-stream line grammar per line, whole streams over loopback TLS from the
// reference service through the engine to the callback, per line, and the peak memory that a
// large question costs. Run with scripts/bench.sh --benchmark_filter=Http
#include "engine/zoaichatclientimpl.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "http/httpresponse.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <benchmark/benchmark.h>

#ifdef ZOAI_HTTP_BENCH_REFSERVICE
#include "zorefserver.h"
#endif

namespace {

void HttpLineGrammar(benchmark::State& state)
{
    const QByteArray answer = "data: {\"code\":0,\"data\":{\"content\":\"some streamed words of an "
                              "answer\",\"content_seq\":7}}\n";
    const QList<QByteArray> lines { "event:heartbeat\n",
        "data:{\"request_id\":\"r1\",\"stream\":true}\n", "\n", answer, "\n" };
    HttpLineReader reader;
    QByteArray unit;
    for (auto _ : state) {
        for (const QByteArray& line : lines)
            benchmark::DoNotOptimize(reader.take(line, unit));
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(HttpLineGrammar);

// A value of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 where there is none.
qint64 statusBytes(const char* key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return 0;
}

// Makes VmHWM start again from the current resident size (Linux 4.0 and later).
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A question of N MiB handed to the engine over HTTP, built by the caller beforehand: what the
// engine's own work adds to the peak resident size. Above the body limit (32 MiB by default) the
// question is refused unsent; below it, it is packed and handed to the network layer (with no
// base URL configured, it fails there, unsent). The figure is the peak growth divided by the
// question's size: how many copies of it the request holds at once.
void HttpLargeQuestionPeakMemory(benchmark::State& state)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    profile.setValue(QStringLiteral("domains/aiapichatserver"), QString());
    const qint64 bytes = state.range(0) * 1024 * 1024;
    ZoAiChatClientImpl engine(nullptr);
    double worst = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QJsonObject data { { QStringLiteral("question"),
            QString(int(bytes), QLatin1Char('x')) } };
        const QJsonObject params { { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("privatization"), true },
            { QStringLiteral("request_id"), QStringLiteral("large-%1").arg(++n) } };
        if (!resetPeak()) {
            state.SkipWithError("cannot reset the peak resident size");
            break;
        }
        const qint64 before = statusBytes("VmRSS");
        state.ResumeTiming();
        bool finished = false;
        engine.request("chat", "chat", params, data, [&](QJsonValue, bool last) {
            finished = last;
            return false;
        });
        QDeadlineTimer bound(60000);
        while (!finished && !bound.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        state.PauseTiming();
        worst = qMax(worst, double(statusBytes("VmHWM") - before));
        state.ResumeTiming();
    }
    state.counters["peak_growth_MiB"] = worst / (1024 * 1024);
    state.counters["peak_growth_per_question_size"] = worst / double(bytes);
}
BENCHMARK(HttpLargeQuestionPeakMemory)
    ->Arg(100)
    ->Arg(16)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

#ifdef ZOAI_HTTP_BENCH_REFSERVICE

// Streams of N sections, each one "data:" line, from the reference service: the time per line
// covers TLS, the reply's buffer, the line grammar, the message form, ordering and the callback.
void HttpStreamOverTls(benchmark::State& state)
{
    zoai::refservice::ZoRefServiceConfig config;
    config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
    config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
    config.http.accessId = "AKbench012345678";
    config.http.secretKey = "bench-secret-0123456789abcdefghi";
    zoai::refservice::ZoRefServer server(config);
    std::string error;
    if (!server.start(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/level"), QStringLiteral("off"));
    profile.setValue(
        QStringLiteral("domains/aiapichatserver"), QString::fromStdString(server.baseUrl() + "/"));
    profile.setValue(
        QStringLiteral("credentials/http_access_id"), QStringLiteral("AKbench012345678"));
    profile.setValue(QStringLiteral("credentials/http_secret_key"),
        QStringLiteral("bench-secret-0123456789abcdefghi"));
    profile.setValue(QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    ZoHostTls::applyToDefaultConfiguration();

    const int sections = int(state.range(0));
    ZoAiChatClientImpl engine(nullptr);
    int n = 0;
    for (auto _ : state) {
        int delivered = 0;
        bool finished = false;
        const QJsonObject params { { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("privatization"), true },
            { QStringLiteral("request_id"), QStringLiteral("bench-%1").arg(++n) } };
        const QJsonObject data { { QStringLiteral("question"),
                                     QStringLiteral("how fast is a stream?") },
            { QStringLiteral("stream"), true }, { QStringLiteral("sections"), sections } };
        engine.request("chat", "chat", params, data, [&](QJsonValue, bool last) {
            ++delivered;
            finished = last;
            return false;
        });
        QDeadlineTimer bound(60000);
        while (!finished && !bound.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (delivered != sections) {
            state.SkipWithError("stream incomplete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * sections);
    server.stop();
}
BENCHMARK(HttpStreamOverTls)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

#endif

} // namespace
