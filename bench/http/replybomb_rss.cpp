// Peak memory of the client against hostile replies, with the default limits: a real 4 GiB gzip
// bomb (and its deflate twin), a unit that never ends, the key service's answer as a bomb, and a
// flood of empty lines with the lateness of the request's time-out. By hand, through
// scripts/reply-bomb-rss.sh, which runs the server and the client as two processes so that the
// client's resident size is its own.
//
//   http_reply_bomb_rss serve                       prints the port once it listens
//   http_reply_bomb_rss client <base> <scenario> <curl|qt>
//
// The client prints one line: the scenario, the transport, the resident size before the request
// (after a warm-up request), the peak during it (VmHWM, reset before the request), the limit that
// bounds it, the error it ended with and, for the flood, how late its time-out fired.
#include "engine/zoaichatclientimpl.h"
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "support/hostilereplyserver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using zoai::test::BodySource;
using zoai::test::HostileReply;
using zoai::test::HostileReplyServer;
using zoai::test::HostileRequest;
using zoai::test::Packing;

namespace {

constexpr qint64 kGiB = qint64(1) << 30;
constexpr int kFloodTimeoutMs = 2000;
// A client above this has lost its bound: it stops before it takes the machine with it.
constexpr qint64 kRunawayKiB = qint64(4) * 1024 * 1024;

QByteArray packAll(qint64 zeros, Packing packing)
{
    auto source
        = zoai::test::packedBody(zoai::test::repeatedBody(QByteArray(65536, '\0'), zeros), packing);
    QByteArray all;
    for (QByteArray piece = source->next(1 << 20); !piece.isEmpty(); piece = source->next(1 << 20))
        all += piece;
    return all;
}

int serve(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Packed once: the bombs are served from memory, as a hostile server would.
    const QByteArray gzipBomb = packAll(4 * kGiB, Packing::Gzip);
    const QByteArray deflateBomb = packAll(4 * kGiB, Packing::Zlib);
    HostileReplyServer server(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem"),
        QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key"));
    if (!server.start())
        return 1;
    const auto json = [](QList<QPair<QByteArray, QByteArray>> fields,
                          std::function<std::unique_ptr<BodySource>()> body) {
        fields.prepend({ "Content-Type", "application/json" });
        return HostileReply { HostileReply::headOf(200, fields), std::move(body) };
    };
    server.responder = [&](const HostileRequest& request) {
        const QByteArray& path = request.target;
        const bool keyFetch = path.contains("/encryption/info");
        if (path.startsWith("/ok"))
            return json({}, [] { return zoai::test::bytesBody(R"({"code":0,"data":{}})"); });
        if (path.startsWith("/gzip-bomb") || (keyFetch && path.contains("key-gzip-bomb")))
            return json({ { "Content-Encoding", "gzip" } },
                [&] { return zoai::test::bytesBody(gzipBomb); });
        // The cost of a key fetch itself (the key manager's own network access manager, its
        // thread and TLS session): a small answer without a key.
        if (keyFetch)
            return json({}, [] { return zoai::test::bytesBody(R"({"code":1,"data":{}})"); });
        if (path.startsWith("/deflate-bomb"))
            return json({ { "Content-Encoding", "deflate" } },
                [&] { return zoai::test::bytesBody(deflateBomb); });
        if (path == "/unit")
            return json({}, [] { return zoai::test::repeatedBody("x", 8 * kGiB); });
        if (path.startsWith("/newline-flood"))
            return HostileReply { HostileReply::headOf(
                                      200, { { "Content-Type", "text/event-stream" } }),
                [] {
                    return zoai::test::repeatedBody("\n", -1);
                } };
        if (path.startsWith("/unit-flood"))
            return HostileReply { HostileReply::headOf(
                                      200, { { "Content-Type", "text/event-stream" } }),
                [] {
                    return zoai::test::repeatedBody(
                        "data: {\"code\":0,\"data\":{\"content\":\"x\"}}\n", -1);
                } };
        if (path.startsWith("/silent"))
            return HostileReply {
                HostileReply::headOf(200, { { "Content-Type", "application/json" } }), {}, true
            };
        if (path.startsWith("/header-line"))
            return json({ { "X-Big", QByteArray(16 * 1024 * 1024, 'a') } },
                [] { return zoai::test::bytesBody("{}"); });
        return HostileReply { HostileReply::headOf(404, { { "Content-Length", "0" } }), {} };
    };
    std::printf("%d\n", int(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}

qint64 statusKiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The peak resident size starts again from the current one (Linux 4.0 and later).
void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

struct Outcome
{
    QJsonObject error;
    bool done = false;
    qint64 atMs = 0;
};

int client(int argc, char** argv)
{
    const QString base = QString::fromLocal8Bit(argv[2]);
    const QString scenario = QString::fromLocal8Bit(argv[3]);
    const QString transport = QString::fromLocal8Bit(argv[4]);
    ZoHostProfile::instance().clear();
    ZoCoreApplication app(argc, argv);
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    profile.setValue(QStringLiteral("domains/aiapichatserver"), base);
    profile.setValue(QStringLiteral("domains/aiapichatserverv5"), base);
    profile.setValue(
        QStringLiteral("zocmc/AIServer.value"), QString(base + QStringLiteral("/") + scenario));
    profile.setValue(QStringLiteral("http/transport"), transport);
    profile.setValue(QStringLiteral("account/user_id"), QStringLiteral("rss-user"));
    profile.setValue(QStringLiteral("credentials/aes_key"),
        QStringLiteral("MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="));
    profile.setValue(QStringLiteral("credentials/aes_iv"), QStringLiteral("fedcba9876543210"));
    profile.setValue(QStringLiteral("log/level"), QStringLiteral("critical"));
    ZoHostTls::applyToDefaultConfiguration();

    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (statusKiB("VmRSS:") > kRunawayKiB) {
            std::printf("runaway: resident size above %lld KiB, stopped\n", kRunawayKiB);
            std::fflush(stdout);
            _exit(2);
        }
    });
    watchdog.start(20);

    const QSharedPointer<ZoAiChatClientImpl> engine = ZoAiChatClientImpl::create();
    const auto ask
        = [&](const QString& id, const QString& path, bool v5, int timeoutMs, Outcome& outcome) {
              const QJsonObject params { { QStringLiteral("request_id"), id },
                  { QStringLiteral("use_http"), true }, { QStringLiteral("api_path"), path },
                  { QStringLiteral("api_method"), QStringLiteral("post") },
                  { QStringLiteral("timeout_ms"), timeoutMs },
                  { QStringLiteral("component"), QStringLiteral("rss") },
                  { QStringLiteral("enable_v5"), v5 }, { QStringLiteral("privatization"), !v5 } };
              QElapsedTimer clock;
              clock.start();
              engine->request("chat", "chat", params,
                  QJsonObject { { QStringLiteral("question"), QStringLiteral("hi") } },
                  [&outcome, clock](const QJsonValue& value, bool finished) {
                      if (finished) {
                          outcome.done = true;
                          outcome.atMs = clock.elapsed();
                          outcome.error = value.toObject().value(QStringLiteral("data")).toObject();
                      }
                      return false;
                  });
              while (!outcome.done)
                  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
          };

    Outcome warm;
    ask(QStringLiteral("warm-up"), QStringLiteral("/ok"), false, 30000, warm);
    const bool key = scenario.startsWith(QLatin1String("key-"));
    const bool flood = scenario == QLatin1String("newline-flood");
    // A flood of small units keeps its own request alive (every unit is an answer); what counts
    // is that another request's time-out still fires in time.
    const bool unitFlood = scenario == QLatin1String("unit-flood");
    const qint64 resting = statusKiB("VmRSS:");
    resetPeak();
    Outcome hostile;
    Outcome flooding;
    if (unitFlood) {
        const QJsonObject floodParams { { QStringLiteral("request_id"), QStringLiteral("flood") },
            { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/unit-flood") },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("timeout_ms"), 600000 }, { QStringLiteral("privatization"), true } };
        engine->request("chat", "chat", floodParams, QJsonObject(),
            [&flooding](const QJsonValue& value, bool finished) {
                if (finished && !flooding.done) {
                    flooding.done = true;
                    flooding.error = value.toObject().value(QStringLiteral("data")).toObject();
                }
                return false;
            });
    }
    ask(QStringLiteral("hostile"),
        unitFlood ? QStringLiteral("/silent") : QStringLiteral("/") + scenario, key,
        flood || unitFlood ? kFloodTimeoutMs : 600000, hostile);
    const qint64 peak = statusKiB("VmHWM:");
    const qint64 limitKiB = key ? 64 : 32 * 1024;
    std::printf("%-14s %-4s resting %7lld KiB  peak %7lld KiB  above resting %7lld KiB "
                "(limit %lld KiB, %.2fx)  after %lld ms  code %d",
        qPrintable(scenario), qPrintable(transport), resting, peak, peak - resting, limitKiB,
        double(peak - resting) / double(limitKiB), hostile.atMs,
        hostile.error.value(QStringLiteral("code")).toInt());
    if (flood || unitFlood)
        std::printf("  time-out %lld ms late", hostile.atMs - kFloodTimeoutMs);
    if (unitFlood)
        std::printf("  (the flood itself: %s)",
            flooding.done ? qPrintable(flooding.error.value(QStringLiteral("msg")).toString())
                          : "still answering");
    std::printf(
        "  msg: %s\n", qPrintable(hostile.error.value(QStringLiteral("msg")).toString().left(120)));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && qstrcmp(argv[1], "serve") == 0)
        return serve(argc, argv);
    if (argc >= 5 && qstrcmp(argv[1], "client") == 0)
        return client(argc, argv);
    std::fprintf(stderr, "usage: %s serve | client <base> <scenario> <curl|qt>\n", argv[0]);
    return 2;
}
