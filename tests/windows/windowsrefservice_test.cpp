// The Windows module against the reference service as a Linux process on loopback
// (scripts/windows.sh starts it and names its host profile in ZOAI_WIN_REFSERVICE_PROFILE): chat
// turns over HTTPS, signed and AES-GCM encrypted, through the libcurl and the Qt transport.
#include "api/homethread.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "support/eventloop.h"
#include "support/resultcollector.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

using Turn = zoai::test::ResultCollector;

class WindowsRefService : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const QString profile = qEnvironmentVariable("ZOAI_WIN_REFSERVICE_PROFILE");
        if (profile.isEmpty())
            return;
        ASSERT_TRUE(ZoHostProfile::instance().load(profile)) << profile.toStdString();
        ASSERT_GE(ZoHostTls::applyToDefaultConfiguration(), 0);
        loaded = true;
    }

    void SetUp() override
    {
        if (!loaded)
            GTEST_SKIP() << "no reference service (ZOAI_WIN_REFSERVICE_PROFILE)";
        home.run([this] { client = CreateChatClient(); });
    }
    void TearDown() override
    {
        if (client)
            home.run([this] { DestroyChatClient(client); });
    }

    void ask(Turn& turn, const QJsonObject& data, bool enableV5)
    {
        const QJsonObject params { { QStringLiteral("component"), QStringLiteral("windows") },
            { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("timeout_ms"), 30000 }, { QStringLiteral("enable_v5"), enableV5 } };
        home.run([&, data, params] {
            client->request("chat", "chat", params, data, [&turn](QJsonValue v, bool f) {
                turn.add(v, f);
                return false;
            });
        });
    }

    static inline bool loaded = false;
    HomeThread home;
    IZoAiChatClient* client = nullptr;
};

TEST_F(WindowsRefService, SignedAndEncryptedTurnsAreAnswered)
{
    struct Case
    {
        const char* what;
        bool enableV5;
    };
    const Case cases[] = { { "signed, fixed key", false }, { "AES-GCM, key fetched", true } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Turn turn;
        const QString question = QStringLiteral("from windows: ") + QLatin1String(c.what);
        ask(turn, { { QStringLiteral("question"), question } }, c.enableV5);
        ASSERT_TRUE(waitFor([&] { return turn.done(); }, 40000));
        ASSERT_EQ(turn.results.size(), 1)
            << QJsonDocument(turn.results.back()).toJson().constData();
        EXPECT_TRUE(turn.data(0)
                        .value(QStringLiteral("content"))
                        .toString()
                        .contains(QStringLiteral("You asked: ") + question))
            << QJsonDocument(turn.results.back()).toJson().constData();
        EXPECT_EQ(turn.threads[0], home.thread());
    }
}

TEST_F(WindowsRefService, StreamArrivesInOrderOnTheCallersThread)
{
    Turn turn;
    ask(turn,
        { { QStringLiteral("question"), QStringLiteral("stream please") },
            { QStringLiteral("stream"), true }, { QStringLiteral("sections"), 5 } },
        false);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 40000));
    ASSERT_EQ(turn.results.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(turn.data(i).value(QStringLiteral("content_seq")).toInt(), i + 1);
        EXPECT_EQ(turn.finished[i], i == 4);
        EXPECT_EQ(turn.threads[i], home.thread());
    }
}

} // namespace
