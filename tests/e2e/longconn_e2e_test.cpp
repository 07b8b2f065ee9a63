// A chat turn end to end over the long connection: the module's public interface on a caller's
// own thread, the real push SDK plug-in found through the host profile's plug-in root, and the
// reference gateway checking the signed envelope and streaming the answer back.
#include "api/homethread.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "support/eventloop.h"
#include "support/midstreamdestruction.h"
#include "support/resultcollector.h"
#include "zorefserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <mutex>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

constexpr char kAccessId[] = "3b6f0e1c9a2d4f5e8a7b6c5d4e3f2a1b";
constexpr char kSignKey[] = "c0ffee00d15ea5e0b16b00b5deadbeef";
constexpr char kUser[] = "e2e-user";
constexpr char kSession[] = "e2e-session-not-for-logs";

using Turn = zoai::test::ResultCollector;

} // namespace

class LongConnectionEndToEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.users[kUser] = kSession;
        config.accessId = kAccessId;
        config.signKey = kSignKey;
        server = new zoai::refservice::ZoRefServer(config);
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
        ASSERT_GT(ZoHostTls::applyToDefaultConfiguration(), 0);
    }
    static void TearDownTestSuite()
    {
        server->stop();
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        ZoHostRuntime::startLogCapture();
        ZoHostRuntime::startEventCapture();
        home.run([this] { client = CreateChatClient(); });
    }
    void TearDown() override
    {
        home.run([this] { DestroyChatClient(client); });
        // No secret of the deployment or the session ever reaches a log line.
        for (const QString& line : ZoHostRuntime::capturedLogLines()) {
            EXPECT_FALSE(line.contains(QLatin1String(kSession))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kSignKey))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kAccessId))) << qPrintable(line);
        }
        ZoHostRuntime::stopLogCapture();
        ZoHostRuntime::stopEventCapture();
    }

    void ask(Turn& turn, const QJsonObject& data, int timeoutMs = 20000,
        const std::function<bool(const QJsonObject&)>& dismiss = {})
    {
        const QJsonObject params { { QStringLiteral("component"), QStringLiteral("e2e") },
            { QStringLiteral("timeout_ms"), timeoutMs } };
        home.run([&, data, params, dismiss] {
            client->request("chat", "chat", params, data, [&turn, dismiss](QJsonValue v, bool f) {
                turn.add(v, f);
                return dismiss ? dismiss(v.toObject()) : false;
            });
        });
    }

    static int completionEvents(const QString& status)
    {
        int n = 0;
        for (const ZoCapturedEvent& e : ZoHostRuntime::capturedEvents())
            if (e.name == QLatin1String("copilot_sdkreceive")
                && e.fields.value(QStringLiteral("status")) == status)
                ++n;
        return n;
    }

    static inline zoai::refservice::ZoRefServer* server = nullptr;
    HomeThread home;
    IZoAiChatClient* client = nullptr;
};

TEST_F(LongConnectionEndToEnd, ChatTurnStreamsInOrderOnTheCallersThread)
{
    Turn turn;
    // The gateway sends the five sections in shuffled order; they must arrive in order.
    ask(turn,
        QJsonObject { { QStringLiteral("question"), QStringLiteral("what is a push connection?") },
            { QStringLiteral("sections"), 5 }, { QStringLiteral("shuffle"), true },
            { QStringLiteral("seed"), 7 } });
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const QJsonObject data = turn.results[i].value(QStringLiteral("data")).toObject();
        EXPECT_EQ(data.value(QStringLiteral("content_seq")).toInt(), i) << i;
        EXPECT_FALSE(data.value(QStringLiteral("content")).toString().isEmpty());
        EXPECT_EQ(turn.finished[i], i == 4);
        EXPECT_EQ(turn.threads[i], home.thread());
    }
    EXPECT_TRUE(turn.results[0]
                    .value(QStringLiteral("data"))
                    .toObject()
                    .value(QStringLiteral("content"))
                    .toString()
                    .contains(QLatin1String("what is a push connection?")));
    EXPECT_TRUE(waitFor([] { return completionEvents(QStringLiteral("finishedByServer")) == 1; }));
}

TEST_F(LongConnectionEndToEnd, DismissedTurnDeliversNothingMore)
{
    Turn turn;
    ask(turn,
        QJsonObject { { QStringLiteral("question"), QStringLiteral("stop after one") },
            { QStringLiteral("sections"), 4 } },
        20000, [](const QJsonObject&) { return true; });
    ASSERT_TRUE(waitFor([&] { return turn.count() >= 1; }, 30000));
    // Let the rest of the answer arrive and be discarded.
    zoai::test::spin(500);
    home.run([] {});
    EXPECT_EQ(turn.results.size(), 1);
    EXPECT_FALSE(turn.finished[0]);
}

TEST_F(LongConnectionEndToEnd, EnvelopeSignedWithAnotherKeyIsRefused)
{
    ZoHostProfile::instance().setValue(QStringLiteral("credentials/tcp_sign_key"),
        QStringLiteral("0123456789abcdef0123456789abcdef"));
    Turn turn;
    ask(turn, QJsonObject { { QStringLiteral("question"), QStringLiteral("forged") } });
    // The request is signed when the application thread takes it, so the key stays wrong until
    // the answer is in.
    const bool done = waitFor([&] { return turn.done(); }, 30000);
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/tcp_sign_key"), QLatin1String(kSignKey));
    ASSERT_TRUE(done);
    ASSERT_EQ(turn.results.size(), 1) << QJsonDocument(turn.results.back()).toJson().constData();
    const QJsonObject error = turn.results[0].value(QStringLiteral("data")).toObject();
    EXPECT_NE(error.value(QStringLiteral("code")).toInt(), 0);
    EXPECT_FALSE(error.contains(QStringLiteral("content")))
        << "a refused request is never answered";
}

TEST_F(LongConnectionEndToEnd, TurnAfterTheGatewayRestartedSucceeds)
{
    server->stop();
    // Give the plug-in time to notice the drop (a request sent into the dying connection would
    // rightly end by its time-out instead).
    zoai::test::spin(1500);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    Turn turn;
    // Waits in the send buffer until the plug-in has reconnected on its own.
    ask(turn, QJsonObject { { QStringLiteral("question"), QStringLiteral("still there?") } },
        60000);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 90000));
    const QJsonObject last = turn.results.back().value(QStringLiteral("data")).toObject();
    EXPECT_EQ(last.value(QStringLiteral("code")).toInt(0), 0);
    EXPECT_TRUE(last.contains(QStringLiteral("content")));
}

// A client given back on its home thread while its answer is still streaming in over the long
// connection: no result reaches it once DestroyChatClient() has returned, whether the engine goes
// with it or lives on for another client, and the next client is served.
TEST_F(LongConnectionEndToEnd, ClientDestroyedWhileItsAnswerStreams)
{
    constexpr int kSections = 40;
    const QJsonObject params { { QStringLiteral("component"), QStringLiteral("e2e") },
        { QStringLiteral("timeout_ms"), 60000 } };
    const QJsonObject data { { QStringLiteral("question"), QStringLiteral("a long answer") },
        { QStringLiteral("sections"), kSections }, { QStringLiteral("delay_ms"), 50 } };
    for (const bool lastClient : { true, false }) {
        SCOPED_TRACE(lastClient ? "the engine goes with the client" : "another client keeps it");
        const zoai::test::MidStreamDestruction outcome
            = zoai::test::destroyWhileStreaming(home, client, params, data, lastClient);
        EXPECT_TRUE(outcome.settled);
        EXPECT_EQ(outcome.late, 0);
        EXPECT_GE(outcome.delivered, 2);
        EXPECT_LT(outcome.delivered, kSections);
        if (!lastClient) {
            EXPECT_GT(outcome.discarded, 0);
        }
        home.run([this] { client = CreateChatClient(); });
    }
    Turn after;
    ask(after, QJsonObject { { QStringLiteral("question"), QStringLiteral("still there?") } });
    ASSERT_TRUE(waitFor([&] { return after.done(); }, 30000));
    EXPECT_EQ(after.data(0).value(QStringLiteral("code")).toInt(0), 0);
}
