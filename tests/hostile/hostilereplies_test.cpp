// What a server, a proxy or a configured domain sends back may not hurt the host: one row per
// hostile reply, against a loopback server made to misbehave. Each ends its request with one error
// result, the reply walked away from where it would go on; the process lives through every row.
// The test profile sets the unit limit to 1 MiB, so that no row needs gigabytes; the memory these
// replies cost with the default limits is measured by scripts/reply-bomb-rss.sh.
#include "engine/zoaichatclientimpl.h"
#include "host/zohosthttp.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "httptestsupport.h"
#include "support/countinglistener.h"
#include "support/eventloop.h"
#include "support/hostilereplyserver.h"
#include "tunnelproxy.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

using httptest::Recorder;
using zoai::test::BodySource;
using zoai::test::HostileReply;
using zoai::test::HostileRequest;
using zoai::test::HostileServerThread;
using zoai::test::Packing;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

constexpr qint64 kUnitLimit = qint64(1024) * 1024;

HostileServerThread* server = nullptr;

// The server's domains, trust in the test CA, a signed-in account, and the test's unit limit.
void applyProfile(const QString& base)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.clear();
    profile.setValue(QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    profile.setValue(QStringLiteral("domains/aiapichatserver"), base);
    profile.setValue(QStringLiteral("domains/aiapichatserverv5"), base);
    // Read once per process, at the first enableV5 request and the first key fetch.
    profile.setValue(QStringLiteral("zocmc/AIServer.value"), base);
    profile.setValue(
        QStringLiteral("credentials/http_access_id"), QLatin1String(httptest::kAccessId));
    profile.setValue(
        QStringLiteral("credentials/http_secret_key"), QLatin1String(httptest::kSecret));
    profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(httptest::kAesKey));
    profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(httptest::kAesIv));
    profile.setValue(QStringLiteral("account/user_id"), QLatin1String(httptest::kUser));
    profile.setValue(QStringLiteral("account/session_id"), QLatin1String(httptest::kSession));
    profile.setValue(QStringLiteral("zocmc/AiChatClient.maxAnswerUnitBytes"), kUnitLimit);
}

// One server for the program: the key manager keeps its base URL ("AIServer") for the process.
class ServerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        server = new HostileServerThread(QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem"),
            QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key"));
        ASSERT_TRUE(server->isListening());
        applyProfile(server->baseUrl());
        ASSERT_GT(ZoHostTls::applyToDefaultConfiguration(), 0);
    }
    void TearDown() override
    {
        delete server;
        server = nullptr;
        ZoHostProfile::instance().clear();
    }
};

[[maybe_unused]] ::testing::Environment* const environment
    = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

using Fields = QList<QPair<QByteArray, QByteArray>>;

QByteArray zstdBomb()
{
    QFile file(QStringLiteral(ZOAI_HOSTILE_DATA_DIR "/zeros-64m.zst"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::unique_ptr<BodySource> zeros(qint64 total)
{
    return zoai::test::repeatedBody(QByteArray(4096, '\0'), total);
}

HostileReply reply(const Fields& fields, std::function<std::unique_ptr<BodySource>()> body)
{
    return HostileReply { HostileReply::headOf(200, fields), std::move(body) };
}

HostileReply json(const Fields& extra, std::function<std::unique_ptr<BodySource>()> body)
{
    Fields fields { { "Content-Type", "application/json" } };
    fields += extra;
    return reply(fields, std::move(body));
}

HostileReply eventStream(std::function<std::unique_ptr<BodySource>()> body)
{
    return reply({ { "Content-Type", "text/event-stream" } }, std::move(body));
}

class HostileFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        applyProfile(server->baseUrl());
        ZoHostRuntime::installDefaultServices();
        ZoHostRuntime::startEventCapture();
        ZoHostRuntime::clearCapturedEvents();
        server->clearRequests();
        server->setResponder({});
        server->setHoldReplies(false);
        engine = ZoAiChatClientImpl::create();
    }
    void TearDown() override
    {
        engine.reset();
        // Aborted connections wind down before the next row's server script.
        spin(50);
        server->release();
        ZoHostRuntime::clearCapturedEvents();
    }

    /// An HTTP request with its own id; unencrypted unless v5 (which fetches a key first).
    static QJsonObject params(const QString& id, bool v5, int timeoutMs)
    {
        return QJsonObject { { QStringLiteral("request_id"), id },
            { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/v1/chat") },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("timeout_ms"), timeoutMs },
            { QStringLiteral("component"), QStringLiteral("hostile-test") },
            { QStringLiteral("enable_v5"), v5 }, { QStringLiteral("privatization"), !v5 } };
    }
    void ask(Recorder& recorder, const QJsonObject& p)
    {
        engine->request("chat", "chat", p,
            QJsonObject { { QStringLiteral("question"), QStringLiteral("hi") } },
            recorder.callback());
    }
    /// The "copilot_sdkreceive" completion events.
    static QList<ZoCapturedEvent> completions()
    {
        QList<ZoCapturedEvent> found;
        for (const ZoCapturedEvent& event : ZoHostRuntime::capturedEvents())
            if (event.name == QLatin1String("copilot_sdkreceive")
                && event.fields.value(QStringLiteral("role")) == QLatin1String("client"))
                found.append(event);
        return found;
    }

    QSharedPointer<ZoAiChatClientImpl> engine;
};

/// Ends with exactly one result, the final one, an error of that code whose text holds piece.
void expectOneError(const Recorder& recorder, int code, const char* piece)
{
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(recorder.calls[0].finished);
    const QJsonObject error = recorder.calls[0].data();
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), code) << httptest::compact(error).data();
    EXPECT_TRUE(error.value(QStringLiteral("msg")).toString().contains(QLatin1String(piece)))
        << httptest::compact(error).data();
}

struct ReplyRow
{
    const char* name;
    /// The reply to the chat request, or to the key fetch when keyService is set.
    std::function<HostileReply()> reply;
    bool keyService;
    int code;
    const char* piece;
    /// The reply would go on (for ever, or for gigabytes): the client must walk away from it.
    bool walksAway;
    int timeoutMs = 30000;
    /// On Qt's transport, a 60006 with this text may come instead.
    const char* onQtInstead = nullptr;
};

[[maybe_unused]] void PrintTo(const ReplyRow& row, std::ostream* os)
{
    *os << row.name;
}

const char kTooLarge[] = "answer too large: a unit of more than 1048576 bytes";

const std::vector<ReplyRow>& replyRows()
{
    static const std::vector<ReplyRow> rows {
        // Without end, so that the server sees the client walk away: a 4 GiB bomb packs into
        // 4 MB, which the sockets' buffers take whole.
        { "gzip_bomb",
            [] {
                return json({ { "Content-Encoding", "gzip" } },
                    [] { return zoai::test::packedBody(zeros(-1), Packing::Gzip); });
            },
            false, 60006, kTooLarge, true },
        { "deflate_bomb",
            [] {
                return json({ { "Content-Encoding", "deflate" } },
                    [] { return zoai::test::packedBody(zeros(-1), Packing::Zlib); });
            },
            false, 60006, kTooLarge, true },
        { "gzip_applied_twice",
            [] {
                return json({ { "Content-Encoding", "gzip, gzip" } }, [] {
                    return zoai::test::packedBody(
                        zoai::test::packedBody(zeros(qint64(64) * 1024 * 1024), Packing::Gzip),
                        Packing::Gzip);
                });
            },
            false, 60006, "content encoding [gzip, gzip] applies more than one coding", false },
        { "brotli_bomb",
            [] {
                return json({ { "Content-Encoding", "br" } }, [] {
                    return zoai::test::canPackBrotli()
                        ? zoai::test::packedBody(zeros(qint64(256) * 1024 * 1024), Packing::Brotli)
                        : zoai::test::bytesBody(QByteArray(3000, '\x1b'));
                });
            },
            false, 60006, "content encoding [br] was not asked for", false },
        { "zstd_bomb",
            [] {
                return json({ { "Content-Encoding", "zstd" } },
                    [] { return zoai::test::bytesBody(zstdBomb()); });
            },
            false, 60006, "content encoding [zstd] was not asked for", false },
        { "unit_without_line_end_never_ending",
            [] { return json({}, [] { return zoai::test::repeatedBody("x", -1); }); }, false, 60006,
            kTooLarge, true },
        { "stream_line_beyond_the_limit_with_its_line_end",
            [] {
                return eventStream([] {
                    return zoai::test::bytesBody("data: {\"code\":0,\"data\":{\"content\":\""
                        + QByteArray(int(kUnitLimit) + 1, 'x') + "\"}}\n\n");
                });
            },
            false, 60006, kTooLarge, false },
        { "header_line_of_a_megabyte",
            [] {
                return json({ { "X-Big", QByteArray(int(kUnitLimit), 'a') } },
                    [] { return zoai::test::bytesBody("{}"); });
            },
            false, 60006, "header", false },
        { "header_block_of_a_thousand_lines",
            [] {
                Fields fields;
                for (int i = 0; i < 1000; ++i)
                    fields.append({ "X-Line-" + QByteArray::number(i), "v" });
                return json(fields, [] { return zoai::test::bytesBody("{}"); });
            },
            false, 60006, "reply header block of more than 256 lines", false },
        // Nothing but empty lines: the request's own time-out still ends it. Qt's transport reads
        // on at the network's pace whatever the client reads; on a loaded machine the lines may
        // come faster than they are read, and the reply is refused for that first.
        { "newline_flood",
            [] { return eventStream([] { return zoai::test::repeatedBody("\n", -1); }); }, false,
            60007, "wait response timeout", true, 1500,
            "answer arrives faster than it is read: more than 8388608 bytes wait" },
        { "key_service_answer_beyond_64_kib",
            [] {
                return json({}, [] {
                    return zoai::test::bytesBody(R"({"code":0,"data":{"ttl":60000,"id":")"
                        + QByteArray(1024 * 1024, 'k') + R"(","public_key":"x"}})");
                });
            },
            true, 60008, "answer too large: more than 65536 bytes", false },
        { "key_service_gzip_bomb",
            [] {
                return json({ { "Content-Encoding", "gzip" } },
                    [] { return zoai::test::packedBody(zeros(-1), Packing::Gzip); });
            },
            true, 60008, "answer too large: more than 65536 bytes", true },
    };
    return rows;
}

class HostileReplies : public HostileFixture, public ::testing::WithParamInterface<ReplyRow>
{
};

TEST_P(HostileReplies, EndWithOneErrorAndTheReplyIsLeft)
{
    const ReplyRow& row = GetParam();
    server->setResponder([&row](const HostileRequest& request) {
        const bool keyFetch = request.target.contains("/encryption/info");
        if (keyFetch == row.keyService)
            return row.reply();
        return HostileReply { HostileReply::headOf(500, { { "Content-Length", "0" } }), {} };
    });
    const int abandoned = server->abandoned();
    Recorder recorder;
    ask(recorder, params(QStringLiteral("hostile-1"), row.keyService, row.timeoutMs));
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }, 60000)) << row.name;
    const bool qtInstead = row.onQtInstead && ZoHostHttp::transport() == ZoHostHttp::Transport::Qt
        && recorder.calls.back().data().value(QStringLiteral("code")).toInt() == 60006;
    const int code = qtInstead ? 60006 : row.code;
    expectOneError(recorder, code, qtInstead ? row.onQtInstead : row.piece);
    if (row.walksAway) {
        EXPECT_TRUE(waitFor([&] { return server->abandoned() > abandoned; }, 10000));
    }
    // Nothing follows the final result, whatever the server still sends.
    spin(200);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(engine->requestIds().isEmpty());
    // The usage event names the failure without what the reply held.
    const QList<ZoCapturedEvent> done = completions();
    ASSERT_EQ(done.size(), 1);
    EXPECT_EQ(done[0].fields.value(QStringLiteral("error_code")), QString::number(code));
    EXPECT_LT(done[0].fields.value(QStringLiteral("error_msg")).size(), 400);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileReplies, ::testing::ValuesIn(replyRows()),
    [](const ::testing::TestParamInfo<ReplyRow>& row) { return std::string(row.param.name); });

// The bound is on each unit, not on the reply: a stream of units just under it, larger in all
// than any limit, is delivered whole.
TEST_F(HostileFixture, ManyUnitsOfAllowedSizeAreAllDelivered)
{
    constexpr int kUnits = 6;
    server->setResponder([](const HostileRequest&) {
        QByteArray body;
        const QByteArray content(int(kUnitLimit) - 200, 'y');
        for (int i = 1; i <= kUnits; ++i)
            body += "data: {\"code\":0,\"data\":{\"content_seq\":" + QByteArray::number(i)
                + ",\"content\":\"" + content + "\"}}\n\n";
        body += "data: {\"code\":0,\"data\":{\"content_seq\":7,\"msg_finished\":true}}\n\n";
        return eventStream([body] { return zoai::test::bytesBody(body); });
    });
    Recorder recorder;
    ask(recorder, params(QStringLiteral("many-1"), false, 30000));
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }, 30000));
    ASSERT_EQ(recorder.calls.size(), size_t(kUnits + 1));
    for (int i = 0; i < kUnits; ++i)
        EXPECT_EQ(
            recorder.calls[size_t(i)].data().value(QStringLiteral("content")).toString().size(),
            kUnitLimit - 200);
    EXPECT_FALSE(recorder.calls.back().data().contains(QStringLiteral("code")));
}

// A unit that is not JSON: the caller's error text quotes a few KiB of it, marked as cut; the
// usage event, which leaves the machine, carries only its size.
TEST_F(HostileFixture, ErrorTextQuotesABoundedPieceAndUsageOnlyTheSize)
{
    const QByteArray line = "not json " + QByteArray(200 * 1024, 'z');
    server->setResponder([line](const HostileRequest&) {
        return json({}, [line] { return zoai::test::bytesBody(line); });
    });
    Recorder recorder;
    ask(recorder, params(QStringLiteral("quote-1"), false, 30000));
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }, 30000));
    ASSERT_EQ(recorder.calls.size(), 1u);
    const QString msg = recorder.calls[0].data().value(QStringLiteral("msg")).toString();
    EXPECT_EQ(recorder.calls[0].data().value(QStringLiteral("code")).toInt(), 60003);
    EXPECT_TRUE(msg.startsWith(QStringLiteral("err: ["))) << qPrintable(msg.left(200));
    EXPECT_TRUE(msg.endsWith(QStringLiteral("... (cut, %1 bytes)]").arg(line.size())))
        << qPrintable(msg.right(200));
    EXPECT_LT(msg.size(), 4096 + 200);
    const QList<ZoCapturedEvent> done = completions();
    ASSERT_EQ(done.size(), 1);
    const QString usage = done[0].fields.value(QStringLiteral("error_msg"));
    EXPECT_EQ(usage,
        msg.left(msg.indexOf(QStringLiteral("data: [")))
            + QStringLiteral("data: [%1 bytes]").arg(line.size()));
}

struct SchemeRow
{
    const char* name;
    const char* scheme;
};

class OtherSchemes : public HostileFixture, public ::testing::WithParamInterface<SchemeRow>
{
};

// A domain set to another scheme (host profile or cloud configuration) is never served: nothing is
// read (no file's content reaches the caller) and nothing is sent (the listener sees nobody).
TEST_P(OtherSchemes, RefusedBeforeAnythingIsReadOrSent)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("v1")));
    QFile secret(dir.path() + QStringLiteral("/v1/chat"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write(R"({"code":0,"data":{"content":"local file"}})");
    secret.close();
    zoai::test::CountingListener listener;
    ASSERT_TRUE(listener.isListening());
    const QString scheme = QLatin1String(GetParam().scheme);
    const QString base = scheme == QLatin1String("file")
        ? QStringLiteral("file://") + dir.path()
        : QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(listener.serverPort());
    ZoHostProfile::instance().setValue(QStringLiteral("domains/aiapichatserver"), base);

    Recorder recorder;
    ask(recorder, params(QStringLiteral("scheme-1"), false, 30000));
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }, 5000));
    expectOneError(recorder, 60005,
        QStringLiteral("the request url's scheme [%1] is not http or https")
            .arg(scheme)
            .toUtf8()
            .constData());
    spin(200);
    EXPECT_EQ(listener.contacted, 0);
    EXPECT_TRUE(server->requests().isEmpty());
    for (const ZoCapturedEvent& event : ZoHostRuntime::capturedEvents())
        EXPECT_NE(event.name, QStringLiteral("copilot_sdksend"));
}

INSTANTIATE_TEST_SUITE_P(Table, OtherSchemes,
    ::testing::Values(
        SchemeRow { "file", "file" }, SchemeRow { "ftp", "ftp" }, SchemeRow { "data", "data" }),
    [](const ::testing::TestParamInfo<SchemeRow>& row) { return std::string(row.param.name); });

// Several requests in flight for hosts with different proxy choices (https_proxy names a
// logging proxy, no_proxy exempts one host): each goes the way chosen for it, on both transports.
TEST_F(HostileFixture, EachRequestInFlightKeepsTheProxyChosenForIt)
{
    httptest::TunnelProxy proxy;
    ASSERT_TRUE(proxy.start());
    qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(proxy.serverPort()));
    qputenv("no_proxy", "localhost");
    server->setResponder([](const HostileRequest&) {
        return json(
            {}, [] { return zoai::test::bytesBody(R"({"code":0,"data":{"content":"ok"}})"); });
    });
    server->setHoldReplies(true);
    constexpr int kRequests = 12;
    std::vector<Recorder> recorders(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        const QString host = i % 2 ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
        ZoHostProfile::instance().setValue(
            QStringLiteral("domains/aiapichatserver"), server->baseUrl(host));
        ask(recorders[size_t(i)], params(QStringLiteral("proxy-%1").arg(i), false, 30000));
    }
    ASSERT_TRUE(waitFor([&] { return server->requests().size() == kRequests; }, 20000));
    server->release();
    ASSERT_TRUE(waitFor(
        [&] {
            for (const Recorder& r : recorders)
                if (!r.done())
                    return false;
            return true;
        },
        20000));
    qunsetenv("https_proxy");
    qunsetenv("no_proxy");
    for (const Recorder& r : recorders)
        EXPECT_EQ(r.calls.back().data().value(QStringLiteral("content")).toString(),
            QStringLiteral("ok"));
    // Every tunnel is for the proxied host, and every request for it went through one of its own
    // (the server closes each connection after its reply).
    ASSERT_FALSE(proxy.connectLines.isEmpty());
    for (const QByteArray& line : proxy.connectLines)
        EXPECT_TRUE(line.startsWith("CONNECT 127.0.0.1:")) << line.constData();
    EXPECT_EQ(proxy.connectLines.size(), kRequests / 2);
    int direct = 0;
    for (const HostileRequest& request : server->requests())
        direct += request.headers.value("host").startsWith("localhost");
    EXPECT_EQ(direct, kRequests / 2);
}

} // namespace
