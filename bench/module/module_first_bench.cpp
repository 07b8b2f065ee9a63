// The first question of a process, to its first result, against the reference service as a
// process of its own. A process asks its first question only once, so every sample is a fresh
// child process of this program ("--first=<kind> --service=<url>"), which prints its one time and
// ends; the parent starts the service, runs the children of every kind in turn and reports
// medians. Timed in the child from the first call into the module (CreateChatClient) to the first
// result's callback, the client on the application thread; everything the module does the first
// time is inside: setting up TLS, loading the push SDK plug-in and registering, fetching the v5
// key. Kinds:
//   curl      the limit: a bare libcurl HTTPS POST of a small JSON body on a new connection
//             (curl_global_init, an easy handle, curl_easy_perform to the end of the answer),
//             trusting the test CA alone
//   curl_system the same trusting what the module trusts: the system's trust store (libcurl
//             reads the whole bundle for the connection) with the test CA added
//   https     the module's default HTTPS POST (the body AES-CBC encrypted and signed)
//   v5        an enable_v5 POST: the key fetched first, the AES-GCM key RSA-wrapped
//   longconn  a long-connection request: the plug-in loaded, the user registered, the push
//             connection made
// Counters: "<kind>_us", medians of the children's times.
#include "barecurlpost.h"
#include "bench/support/benchrun.h"
#include "host/zocoreapplication.h"
#include "moduleclient.h"
#include "moduleprofile.h"
#include "perfsize.h"
#include "refserviceprocess.h"
#include "resulttally.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <map>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

using perf::ModuleProfile;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kKinds[] = { "curl", "curl_system", "https", "v5", "longconn" };
const QJsonObject kQuestion { { QStringLiteral("action"), QStringLiteral("echo") },
    { QStringLiteral("text"), QStringLiteral("the first question of the day") } };

double since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

size_t keepBody(char* bytes, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(bytes, size * count);
    return size * count;
}

/// Adds the test CA to the trust store that libcurl has filled from the system's bundle.
CURLcode trustTestCa(CURL*, void* context, void*)
{
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    if (FILE* file = std::fopen(ZOAI_TEST_CERT_DIR "/ca.pem", "r")) {
        if (X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, ca);
            X509_free(ca);
        }
        std::fclose(file);
    }
    return CURLE_OK;
}

/// The limit, in a child: one POST on a new connection, nothing made before. It trusts the test CA
/// alone, or (systemStore) the system's trust store with the test CA added, as the module does.
double bareCurlPost(const QString& service, bool systemStore)
{
    const QByteArray url = (service + QStringLiteral("/api/v1/chat")).toUtf8();
    const QByteArray body = QJsonDocument(kQuestion).toJson(QJsonDocument::Compact);
    std::string answer;
    const Clock::time_point t0 = Clock::now();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    char* systemBundle = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &systemBundle);
    const std::string bundle = systemBundle ? systemBundle : "";
    perf::prepareBarePost(easy, url, body, headers, &keepBody, &answer);
    if (systemStore) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, bundle.empty() ? nullptr : bundle.c_str());
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &trustTestCa);
    }
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const double us = since(t0);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    const bool answered = code == CURLE_OK && status == 200
        && QJsonDocument::fromJson(QByteArray::fromStdString(answer))
                .object()
                .value(QLatin1String("code"))
                .toInt(-1)
            == 0;
    return answered ? us : -1;
}

/// The module's first question, in a child.
double moduleFirst(const QString& service, const QString& kind)
{
    ModuleProfile::useService(service);
    QJsonObject params { { QStringLiteral("timeout_ms"), 60000 } };
    if (kind != QLatin1String("longconn")) {
        params.insert(QStringLiteral("use_http"), true);
        params.insert(QStringLiteral("api_path"), QStringLiteral("/api/v1/chat"));
        params.insert(QStringLiteral("api_method"), QStringLiteral("post"));
        if (kind == QLatin1String("v5"))
            params.insert(QStringLiteral("enable_v5"), true);
    }
    perf::ResultTally tally;
    auto callback = tally.callback();
    Clock::time_point first {};
    const Clock::time_point t0 = Clock::now();
    perf::ModuleClient client;
    client.request("chat", "echo", params, kQuestion, [&](QJsonValue result, bool finished) {
        if (first == Clock::time_point {})
            first = Clock::now();
        return callback(std::move(result), finished);
    });
    if (!tally.wait(60000) || tally.errors() != 0)
        return -1;
    return std::chrono::duration<double, std::micro>(first - t0).count();
}

int child(int argc, char** argv, const QString& kind, const QString& service)
{
    double us = -1;
    if (kind.startsWith(QLatin1String("curl"))) {
        us = bareCurlPost(service, kind == QLatin1String("curl_system"));
    } else {
        ZoCoreApplication app(argc, argv);
        us = moduleFirst(service, kind);
    }
    std::printf("first_us=%.1f\n", us);
    return us < 0 ? 1 : 0;
}

/// One child of the given kind; its time in µs, or a negative value.
double runChild(const QString& kind, const QString& service)
{
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments(
        { QStringLiteral("--first=") + kind, QStringLiteral("--service=") + service });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    // A bound on the wait, never a measurement.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    const QByteArray out = process.readAllStandardOutput();
    const int at = out.indexOf("first_us=");
    if (process.exitCode() != 0 || at < 0)
        return -1;
    return out.mid(at + 9).trimmed().toDouble();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void FirstQuestion(benchmark::State& state)
{
    perf::RefServiceProcess service;
    QString error;
    if (!service.start(error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const QString base = service.baseUrl();
    const int rounds = perf::pick(7, 1);
    const int kinds = int(std::size(kKinds));
    // The service makes its RSA key pair at the first v5 request and keeps it: not the client's.
    if (!perf::smoke()) {
        for (const char* kind : kKinds)
            runChild(QLatin1String(kind), base);
    }
    std::map<std::string, std::vector<double>> times;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < kinds; ++i) {
                const char* kind = kKinds[(i + round) % kinds];
                const double us = runChild(QLatin1String(kind), base);
                if (us < 0) {
                    state.SkipWithError(
                        (std::string(kind) + ": the first question failed").c_str());
                    return;
                }
                times[kind].push_back(us);
            }
        }
    }
    for (const auto& [kind, us] : times)
        state.counters[kind + "_us"] = median(us);
}
BENCHMARK(FirstQuestion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QString kind;
    QString service;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--first=", 8) == 0)
            kind = QString::fromUtf8(argv[i] + 8);
        else if (std::strncmp(argv[i], "--service=", 10) == 0)
            service = QString::fromUtf8(argv[i] + 10);
    }
    if (!kind.isEmpty())
        return child(argc, argv, kind, service);
    return runBenchmarks(argc, argv);
}
