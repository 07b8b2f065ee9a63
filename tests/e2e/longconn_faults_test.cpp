// Faults of the long connection, end to end: the module's public interface on a caller's own
// thread, our push SDK plug-in loaded from the plug-in root, the reference gateway on loopback
// over TLS. Each row injects one fault and measures the time from the fault to the request's final
// result. Where the client can know the outcome, that result must not wait for a timer; only a
// gateway that stays silent ends by the request's own "timeout_ms".
#include "api/homethread.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "support/eventloop.h"
#include "zorefserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAccessId[] = "5d0c2b8e7f6a4c3d9e1b0a2f3c4d5e6f";
constexpr char kSignKey[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr char kUser[] = "fault-user";
constexpr char kSession[] = "fault-session-not-for-logs";
constexpr char kHttpAccessId[] = "AKfault012345678";
constexpr char kHttpSecret[] = "fault-secret-0123456789abcdefghi";
constexpr char kAesKey[] = "ZmF1bHQtZml4ZWQta2V5LTAxMjM0NTY3ODlhYmNkZWY=";
constexpr char kAesIv[] = "fault-iv-0123456";
// Small enough that a question of a few hundred KiB cannot go out as one frame.
constexpr std::size_t kGatewayFrameLimit = std::size_t { 256 } * 1024;
// The wait of a request whose outcome the client can know: far above any time that counts as
// prompt, so that a result by the timer is told apart from a result by knowledge.
constexpr int kLongTimeoutMs = 20000;
constexpr long long kPromptBoundMs = 10000;

/// The results of one request with the moment each arrived, collected on the caller's thread.
struct TimedTurn
{
    std::mutex mutex;
    QList<QJsonObject> results;
    QList<bool> finished;
    Clock::time_point finalAt {};

    void add(const QJsonValue& value, bool last)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.append(value.toObject());
        finished.append(last);
        if (last)
            finalAt = Clock::now();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    bool done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !finished.isEmpty() && finished.back();
    }
    QJsonObject data(int i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.value(i).value(QStringLiteral("data")).toObject();
    }
    QJsonObject last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.isEmpty() ? QJsonObject()
                                 : results.back().value(QStringLiteral("data")).toObject();
    }
};

QJsonObject question(const QString& text, QJsonObject extra = {})
{
    extra.insert(QStringLiteral("question"), text);
    return extra;
}

/// The reference gateway of the whole program, with a frame limit small enough to exceed.
class Gateway : public ::testing::Environment
{
public:
    void SetUp() override
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.users[kUser] = kSession;
        config.accessId = kAccessId;
        config.signKey = kSignKey;
        config.maxFrameBytes = kGatewayFrameLimit;
        config.http.accessId = kHttpAccessId;
        config.http.secretKey = kHttpSecret;
        config.http.aesKeyBase64 = kAesKey;
        config.http.aesIv = kAesIv;
        server = std::make_unique<zoai::refservice::ZoRefServer>(config);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;

        ZoHostProfile& profile = ZoHostProfile::instance();
        profile.setValue(QStringLiteral("domains/aichatserver"),
            QStringLiteral("https://127.0.0.1:%1").arg(server->port()));
        profile.setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
        profile.setValue(QStringLiteral("account/user_id"), QLatin1String(kUser));
        profile.setValue(QStringLiteral("account/session_id"), QLatin1String(kSession));
        profile.setValue(QStringLiteral("credentials/tcp_access_id"), QLatin1String(kAccessId));
        profile.setValue(QStringLiteral("credentials/tcp_sign_key"), QLatin1String(kSignKey));
        profile.setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
        profile.setValue(QStringLiteral("plugins/root"), QStringLiteral(ZOAI_PLUGIN_ROOT));
        profile.setValue(
            QStringLiteral("domains/aiapichatserver"), QString::fromStdString(server->baseUrl()));
        profile.setValue(
            QStringLiteral("credentials/http_access_id"), QLatin1String(kHttpAccessId));
        profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kHttpSecret));
        profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey));
        profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv));
        ASSERT_GT(ZoHostTls::applyToDefaultConfiguration(), 0);
    }
    void TearDown() override
    {
        server->stop();
        server.reset();
    }

    static inline std::unique_ptr<zoai::refservice::ZoRefServer> server;
};

[[maybe_unused]] ::testing::Environment* const gateway
    = ::testing::AddGlobalTestEnvironment(new Gateway);

} // namespace

class LongConnFaults : public ::testing::Test
{
public:
    void SetUp() override
    {
        ZoHostRuntime::startLogCapture();
        home.run([this] { client = CreateChatClient(); });
        // Every row starts on a connection that works: this turn waits in the send buffer until
        // the plug-in is connected (again).
        TimedTurn warmUp;
        ask(warmUp, QStringLiteral("echo"),
            QJsonObject { { QStringLiteral("text"), QStringLiteral("warm") } }, 60000);
        ASSERT_TRUE(waitFor([&] { return warmUp.done(); }, 70000));
        ASSERT_EQ(warmUp.last().value(QStringLiteral("content")).toString(), QStringLiteral("warm"))
            << QJsonDocument(warmUp.last()).toJson().constData();
    }
    void TearDown() override
    {
        home.run([this] { DestroyChatClient(client); });
        for (const QString& line : ZoHostRuntime::capturedLogLines()) {
            EXPECT_FALSE(line.contains(QLatin1String(kSession))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kSignKey))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kHttpSecret))) << qPrintable(line);
        }
        ZoHostRuntime::stopLogCapture();
    }

    void ask(TimedTurn& turn, const QString& action, const QJsonObject& data, int timeoutMs,
        const QString& requestId = QString(), const QJsonObject& extraParams = {})
    {
        QJsonObject params { { QStringLiteral("component"), QStringLiteral("faults") },
            { QStringLiteral("timeout_ms"), timeoutMs } };
        if (!requestId.isEmpty())
            params.insert(QStringLiteral("request_id"), requestId);
        for (auto it = extraParams.begin(); it != extraParams.end(); ++it)
            params.insert(it.key(), it.value());
        const QByteArray actionBytes = action.toUtf8();
        home.run([&, data, params, actionBytes] {
            client->request(
                "chat", actionBytes.constData(), params, data, [&turn](QJsonValue v, bool f) {
                    turn.add(v, f);
                    return false;
                });
        });
    }

    static zoai::refservice::ZoRefServer& server() { return *Gateway::server; }

    HomeThread home;
    IZoAiChatClient* client = nullptr;
};

namespace {

/// One row: injects its fault into a turn and returns the moment of the fault. turn must reach
/// its final result afterwards.
struct FaultRow
{
    const char* name;
    Clock::time_point (*inject)(LongConnFaults& test, TimedTurn& turn);
    int code; ///< "code" of the final result
    bool byTimer; ///< true silence: the request's own time-out ends it
    int timeoutMs;
};

void PrintTo(const FaultRow& row, std::ostream* os)
{
    *os << row.name;
}

Clock::time_point gatewayKilledMidStream(LongConnFaults& test, TimedTurn& turn)
{
    test.ask(turn, QStringLiteral("chat"),
        question(QStringLiteral("killed mid-stream"),
            { { QStringLiteral("sections"), 6 }, { QStringLiteral("delay_ms"), 400 } }),
        kLongTimeoutMs);
    EXPECT_TRUE(waitFor([&] { return turn.count() >= 1; }, 20000));
    const Clock::time_point fault = Clock::now();
    test.server().stop();
    // Back for the next row; the request itself is over with the connection it was sent on.
    std::string error;
    EXPECT_TRUE(test.server().start(error)) << error;
    return fault;
}

Clock::time_point frameTooLarge(LongConnFaults& test, TimedTurn& turn)
{
    const Clock::time_point fault = Clock::now();
    test.ask(turn, QStringLiteral("chat"),
        question(QString(int(kGatewayFrameLimit) + 4096, QLatin1Char('q'))), kLongTimeoutMs);
    return fault;
}

Clock::time_point signedOut(LongConnFaults& test, TimedTurn& turn)
{
    // The account stays the same user, so the registration and the connection stay up; only
    // nobody is signed in to send for.
    ZoHostRuntime::accountSdk()->signOut();
    zoai::test::spin(50);
    const Clock::time_point fault = Clock::now();
    test.ask(
        turn, QStringLiteral("chat"), question(QStringLiteral("anyone there?")), kLongTimeoutMs);
    EXPECT_TRUE(waitFor([&] { return turn.done(); }, 60000));
    ZoHostRuntime::accountSdk()->useProfile();
    zoai::test::spin(50);
    return fault;
}

Clock::time_point answerNotJson(LongConnFaults& test, TimedTurn& turn)
{
    const Clock::time_point fault = Clock::now();
    test.ask(turn, QStringLiteral("chat"),
        question(QStringLiteral("garbled"), { { QStringLiteral("not_json"), true } }),
        kLongTimeoutMs);
    return fault;
}

Clock::time_point silentGateway(LongConnFaults& test, TimedTurn& turn)
{
    const Clock::time_point fault = Clock::now();
    test.ask(turn, QStringLiteral("chat"),
        question(QStringLiteral("silence"), { { QStringLiteral("delay_ms"), 4000 } }), 2000);
    return fault;
}

class FaultMatrix : public LongConnFaults, public ::testing::WithParamInterface<FaultRow>
{
};

} // namespace

TEST_P(FaultMatrix, EndsWithItsErrorAsSoonAsTheClientKnows)
{
    const FaultRow& row = GetParam();
    TimedTurn turn;
    const Clock::time_point fault = row.inject(*this, turn);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 90000)) << row.name;
    const long long ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(turn.finalAt - fault).count();
    const QJsonObject last = turn.last();
    std::printf("fault matrix | %-26s | %6lld ms | %s\n", row.name, ms,
        QJsonDocument(last).toJson(QJsonDocument::Compact).constData());
    RecordProperty("fault_to_final_ms", std::to_string(ms));

    EXPECT_EQ(last.value(QStringLiteral("code")).toInt(), row.code)
        << QJsonDocument(last).toJson().constData();
    EXPECT_FALSE(last.value(QStringLiteral("msg")).toString().isEmpty());
    if (row.byTimer) {
        EXPECT_GE(ms, row.timeoutMs * 3 / 4) << "ended before its time-out";
        // The answer still comes, late. The engine keeps what it needs to report it (the caller's
        // callback wrapper included) until then: let it come while the caller's thread is alive.
        zoai::test::spin(3000);
    } else {
        EXPECT_LT(ms, kPromptBoundMs) << "waited for a timer although the outcome was known";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix,
    ::testing::Values(FaultRow { "gateway_killed_mid_stream", gatewayKilledMidStream, 50302, false,
                          kLongTimeoutMs },
        FaultRow { "frame_too_large", frameTooLarge, 41301, false, kLongTimeoutMs },
        FaultRow { "signed_out", signedOut, 401, false, kLongTimeoutMs },
        FaultRow { "status_200_body_not_json", answerNotJson, 60003, false, kLongTimeoutMs },
        FaultRow { "silent_gateway", silentGateway, 500, true, 2000 }),
    [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

// A request id used again while its first request is in flight, on either road: the first ends
// at once, and the second gets its own answer, whole.
struct Road
{
    const char* name;
    bool http;
};

void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

class ReusedRequestId : public LongConnFaults, public ::testing::WithParamInterface<Road>
{
};

TEST_P(ReusedRequestId, EndsTheFirstAndAnswersTheSecond)
{
    const bool http = GetParam().http;
    const QString id = QStringLiteral("reused-id-") + QLatin1String(GetParam().name);
    const QJsonObject road = http ? QJsonObject { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") } }
                                  : QJsonObject {};
    const auto ask = [&](TimedTurn& turn, const char* text, QJsonObject data) {
        if (http)
            data.insert(QStringLiteral("stream"), true);
        LongConnFaults::ask(turn, QStringLiteral("chat"), question(QLatin1String(text), data),
            kLongTimeoutMs, id, road);
    };
    TimedTurn first;
    ask(first, "first question",
        { { QStringLiteral("sections"), 6 }, { QStringLiteral("delay_ms"), 300 } });
    ASSERT_TRUE(waitFor([&] { return first.count() >= 1; }, 20000))
        << QJsonDocument(first.last()).toJson().constData();

    TimedTurn second;
    const Clock::time_point fault = Clock::now();
    ask(second, "second question", { { QStringLiteral("sections"), 4 } });
    ASSERT_TRUE(waitFor([&] { return first.done(); }, 90000));
    const long long ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(first.finalAt - fault).count();
    std::printf("fault matrix | reused_request_id %-8s | %6lld ms | %s\n", GetParam().name, ms,
        QJsonDocument(first.last()).toJson(QJsonDocument::Compact).constData());
    EXPECT_EQ(first.last().value(QStringLiteral("code")).toInt(), 60011);
    EXPECT_LT(ms, kPromptBoundMs);

    ASSERT_TRUE(waitFor([&] { return second.done(); }, 30000));
    ASSERT_EQ(second.count(), 4) << QJsonDocument(second.last()).toJson().constData();
    EXPECT_EQ(second.data(0).value(QStringLiteral("content")).toString(),
        QStringLiteral("You asked: second question"));
    // Sections count from 0 on the long connection and from 1 over HTTP.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(second.data(i).value(QStringLiteral("content_seq")).toInt(-1), i + (http ? 1 : 0))
            << i;
    // What was still on its way for the first request never reaches either caller.
    zoai::test::spin(2500);
    home.run([] {});
    EXPECT_EQ(second.count(), 4);
    EXPECT_EQ(first.count(), 2);
}

INSTANTIATE_TEST_SUITE_P(Roads, ReusedRequestId,
    ::testing::Values(Road { "longconn", false }, Road { "https", true }),
    [](const ::testing::TestParamInfo<Road>& row) { return std::string(row.param.name); });
