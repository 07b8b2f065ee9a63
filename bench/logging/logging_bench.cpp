// The host's log and usage-event sinks: what the logging thread pays per log line and per usage
// event, before (LegacySinks: profile read at every line, one write and flush per line, the event
// file opened and closed for every event) and now (the writer thread), against a plain buffered
// fwrite of the same bytes to a file. Run with scripts/bench.sh --benchmark_filter=Log
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zohostprofile.h"
#include "host/zoxlogger.h"
#include "legacysinks.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

const QString kCategory = QStringLiteral("ZoAiChatClient");
// A line the engine writes for every message of a streamed answer.
const QString kMessage = QStringLiteral(
    "ZoAiChatClientImpl::onAgentMessage request_id: [1700000000000_1.23_9f0c2ab3e51d] "
    "use_http: [0] sequence: [3] finished: [false] timeout_sec: [] apply_timeout_sec: [60]");

QTemporaryDir& folder()
{
    static QTemporaryDir* dir = new QTemporaryDir;
    return *dir;
}

QString fileIn(const char* name)
{
    return folder().filePath(QLatin1String(name));
}

void logTo(const char* name, const char* level)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/file"), fileIn(name));
    profile.setValue(QStringLiteral("log/level"), QLatin1String(level));
    profile.setValue(QStringLiteral("log/stderr"), false);
}

// A usage event as the engine reports the end of a request.
QMap<QString, QString> receiveFields()
{
    QMap<QString, QString> f;
    for (const char* key : { "ver", "pb", "module", "module_ver", "time", "component", "role",
             "request_id", "action", "size", "use_http", "api_path", "api_method", "proxy_type",
             "status", "error_code", "error_msg", "count" })
        f.insert(QLatin1String(key), QStringLiteral("value-of-") + QLatin1String(key));
    f.insert(QStringLiteral("request_id"), QStringLiteral("1700000000000_1.23_9f0c2ab3e51d"));
    return f;
}

ZoDcInfoC* dcInfo()
{
    ZoCoreApplication* app = ZoCoreApplication::instance();
    return app ? app->getDcInfo() : nullptr;
}

QByteArray lastLineOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray all = f.readAll();
    all.chop(1);
    return all.mid(all.lastIndexOf('\n') + 1) + '\n';
}

// The bytes one call writes now, taken from the file itself.
QByteArray sampleLogLine()
{
    logTo("sample.log", "info");
    ZoxLogger::writeInfo(kCategory, kMessage);
    ZoxLogger::flush();
    return lastLineOf(fileIn("sample.log"));
}

QByteArray sampleEventLine()
{
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), fileIn("sample.jsonl"));
    dcInfo()->postGeneralEvent(QStringLiteral("copilot_sdkreceive"), receiveFields(), 0, 0, 1);
    ZoDcInfoC::flush();
    return lastLineOf(fileIn("sample.jsonl"));
}

// The limit: the same bytes through a buffered FILE*; the file starts over every MiB so that the
// run does not fill the disk.
void plainFwrite(benchmark::State& state, const QByteArray& bytes, const char* name)
{
    std::FILE* file = std::fopen(QFile::encodeName(fileIn(name)).constData(), "wb");
    if (!file) {
        state.SkipWithError("cannot open the file");
        return;
    }
    long written = 0;
    for (auto _ : state) {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file);
        written += bytes.size();
        if (written > (1 << 20)) {
            std::fseek(file, 0, SEEK_SET);
            written = 0;
        }
    }
    std::fclose(file);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void LogLinePlainFwrite(benchmark::State& state)
{
    plainFwrite(state, sampleLogLine(), "plain.log");
}
BENCHMARK(LogLinePlainFwrite);

void LogLineBefore(benchmark::State& state)
{
    logTo("before.log", "info");
    for (auto _ : state)
        LegacySinks::writeInfo(kCategory, kMessage);
    QFile::remove(fileIn("before.log"));
}
BENCHMARK(LogLineBefore);

void LogLineNow(benchmark::State& state)
{
    logTo("now.log", "info");
    for (auto _ : state)
        ZoxLogger::writeInfo(kCategory, kMessage);
    ZoxLogger::flush();
}
BENCHMARK(LogLineNow);

// With the writer's work: each iteration logs 1000 lines and waits until they are written.
void LogLineNowWritten(benchmark::State& state)
{
    logTo("written.log", "info");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            ZoxLogger::writeInfo(kCategory, kMessage);
        ZoxLogger::flush();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(LogLineNowWritten)->UseRealTime();

// A line whose level is off, its message already built by the caller.
void LogLineOff(benchmark::State& state)
{
    logTo("off.log", "warning");
    for (auto _ : state)
        ZoxLogger::writeInfo(kCategory, kMessage);
}
BENCHMARK(LogLineOff);

// What a call site pays to learn that it need not build its message.
void LogInfoCheckOff(benchmark::State& state)
{
    logTo("off.log", "warning");
    for (auto _ : state)
        benchmark::DoNotOptimize(ZoxLogger::isInfoEnabled());
}
BENCHMARK(LogInfoCheckOff);

void LogUsageEventPlainFwrite(benchmark::State& state)
{
    plainFwrite(state, sampleEventLine(), "plain.jsonl");
}
BENCHMARK(LogUsageEventPlainFwrite);

void LogUsageEventBefore(benchmark::State& state)
{
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), fileIn("before.jsonl"));
    const QMap<QString, QString> fields = receiveFields();
    for (auto _ : state)
        LegacySinks::postEvent(QStringLiteral("copilot_sdkreceive"), fields, 1);
    QFile::remove(fileIn("before.jsonl"));
}
BENCHMARK(LogUsageEventBefore);

void LogUsageEventNow(benchmark::State& state)
{
    ZoHostProfile::instance().setValue(QStringLiteral("telemetry/file"), fileIn("now.jsonl"));
    const QMap<QString, QString> fields = receiveFields();
    ZoDcInfoC* dc = dcInfo();
    for (auto _ : state)
        dc->postGeneralEvent(QStringLiteral("copilot_sdkreceive"), fields, 0, 0, 1);
    ZoDcInfoC::flush();
    QFile::remove(fileIn("now.jsonl"));
}
BENCHMARK(LogUsageEventNow);

} // namespace
