// Chat turns end to end over HTTPS: the module's public interface on a caller's own thread, the
// reference service's chat API and key service on loopback TLS. The service checks every
// signature, decrypts every body and encrypts every answer on its own; nothing but the host
// profile ties the two together.
#include "api/homethread.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "support/eventloop.h"
#include "support/midstreamdestruction.h"
#include "support/resultcollector.h"
#include "zorefhttpapi.h"
#include "zorefserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <mutex>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

// These values are given to the service and to the host profile alike. A turn succeeds only while
// both sides hold the same ones, which the wrong-key test uses by changing the profile's copy.
constexpr char kAccessId[] = "AKe2e0123456789a";
constexpr char kSecret[] = "e2e-secret-0123456789abcdefghijk";
constexpr char kAesKey[] = "ZTYkXBUyvRVgHFdkoZ9nROPzRJQ5Nkt7QJBwDPSrB7e=";
constexpr char kAesIv[] = "e2e-iv-012345678";
constexpr char kSession[] = "e2e-http-session-not-for-logs";

using Turn = zoai::test::ResultCollector;

} // namespace

// One service runs for the whole suite, while each test gets its own home thread and client. The
// service's counters run on from test to test, so tests take a snapshot first and compare
// differences.
class HttpEndToEnd : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.http.accessId = kAccessId;
        config.http.secretKey = kSecret;
        config.http.aesKeyBase64 = kAesKey;
        config.http.aesIv = kAesIv;
        server = new zoai::refservice::ZoRefServer(config);
        std::string error;
        // The service must be up before its base URL is read, as both domains below are built from
        // it.
        ASSERT_TRUE(server->start(error)) << error;
        const QString base = QString::fromStdString(server->baseUrl());

        ZoHostProfile& profile = ZoHostProfile::instance();
        // The plain chat domain includes the "/aiapi/" path with a closing slash, while the v5
        // domain below is the bare base URL.
        profile.setValue(
            QStringLiteral("domains/aiapichatserver"), QString(base + QStringLiteral("/aiapi/")));
        // No "AIServer" setting: enableV5 requests and key fetches use this domain.
        profile.setValue(QStringLiteral("domains/aiapichatserverv5"), base);
        profile.setValue(QStringLiteral("account/user_id"), QStringLiteral("e2e-user"));
        profile.setValue(QStringLiteral("account/session_id"), QLatin1String(kSession));
        profile.setValue(QStringLiteral("credentials/http_access_id"), QLatin1String(kAccessId));
        profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kSecret));
        profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey));
        profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv));
        profile.setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
        ASSERT_GE(ZoHostTls::applyToDefaultConfiguration(), 0);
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
        home.run([this] { client = CreateChatClient(); });
    }
    void TearDown() override
    {
        // Destroyed on the thread that created it, and before the log is read, so lines written
        // while it shuts down are searched too. None of the session, the signing secret or the AES
        // key may appear in them.
        home.run([this] { DestroyChatClient(client); });
        for (const QString& line : ZoHostRuntime::capturedLogLines()) {
            EXPECT_FALSE(line.contains(QLatin1String(kSession))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kSecret))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kAesKey))) << qPrintable(line);
        }
        ZoHostRuntime::stopLogCapture();
    }

    // Starts a turn; the test then waits for it by polling the collector. The callback keeps a
    // reference to turn, so turn has to live until the final result. The default time-out of 20000
    // ms is below the tests' wait of 30000 ms, so a request that times out still ends its turn and
    // shows its error code.
    void ask(Turn& turn, const QJsonObject& data, bool enableV5 = false, int timeoutMs = 20000)
    {
        const QJsonObject params { { QStringLiteral("component"), QStringLiteral("e2e-http") },
            { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
            { QStringLiteral("api_method"), QStringLiteral("post") },
            { QStringLiteral("timeout_ms"), timeoutMs },
            { QStringLiteral("enable_v5"), enableV5 } };
        // The parameters and data are captured by copy, while turn is captured by reference
        // because the results must land in the caller's object.
        home.run([&, data, params] {
            client->request("chat", "chat", params, data, [&turn](QJsonValue v, bool f) {
                turn.add(v, f);
                return false;
            });
        });
    }

    static zoai::refservice::ZoRefHttpCounters counters() { return server->httpApi()->counters(); }

    static inline zoai::refservice::ZoRefServer* server = nullptr;
    HomeThread home;
    IZoAiChatClient* client = nullptr;
};

// The basic round trip: one request, one result whose text echoes the question. The echo shows
// that the service could decrypt the body and that the client could decrypt the answer.
TEST_F(HttpEndToEnd, SignedFixedKeyTurn)
{
    const auto before = counters();
    Turn turn;
    ask(turn, { { QStringLiteral("question"), QStringLiteral("what is a signed request?") } });
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 1) << QJsonDocument(turn.results.back()).toJson().constData();
    EXPECT_TRUE(turn.data(0)
                    .value(QStringLiteral("content"))
                    .toString()
                    .contains(QLatin1String("You asked: what is a signed request?")));
    // Results must come on the thread that created the client, not on the test's thread.
    EXPECT_EQ(turn.threads[0], home.thread());
    // Exactly one more request may have used the fixed key. A refused attempt followed by a repeat
    // would show in the next check.
    EXPECT_EQ(counters().fixedKeyRequests, before.fixedKeyRequests + 1);
    EXPECT_EQ(counters().refusedSignatures, before.refusedSignatures);
}

// Checks order, final flag and thread for each of five sections. The service numbers sections from
// 1, so index 0 must carry content_seq 1, and index 4 alone may be marked final.
TEST_F(HttpEndToEnd, StreamArrivesInOrderOnTheCallersThread)
{
    Turn turn;
    ask(turn,
        { { QStringLiteral("question"), QStringLiteral("stream please") },
            { QStringLiteral("stream"), true }, { QStringLiteral("sections"), 5 } });
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(turn.data(i).value(QStringLiteral("content_seq")).toInt(), i + 1);
        EXPECT_EQ(turn.finished[i], i == 4);
        EXPECT_EQ(turn.threads[i], home.thread());
    }
}

// The last argument of ask() turns on v5, which moves the request to the other domain and to a key
// obtained from the key service.
TEST_F(HttpEndToEnd, AesGcmTurnWithKeyFetch)
{
    const auto before = counters();
    Turn turn;
    ask(turn, { { QStringLiteral("question"), QStringLiteral("encrypted?") } }, true);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 1) << QJsonDocument(turn.results.back()).toJson().constData();
    EXPECT_TRUE(turn.data(0)
                    .value(QStringLiteral("content"))
                    .toString()
                    .contains(QLatin1String("You asked: encrypted?")));
    EXPECT_EQ(counters().v5Requests, before.v5Requests + 1);
    // An upper bound and not an exact count, because a key fetched earlier may still be valid and
    // then no fetch is needed.
    EXPECT_LE(counters().keyRequests, before.keyRequests + 1);
}

// The service is told to reject the key once. The counters must show one rejection and two v5
// requests, the refused one and its repeat, while the caller sees a single good result and nothing
// of the retry.
TEST_F(HttpEndToEnd, RejectedKeyIsFetchedAgainAndTheTurnCompletes)
{
    const auto before = counters();
    Turn turn;
    ask(turn,
        { { QStringLiteral("question"), QStringLiteral("after a rejection") },
            { QStringLiteral("key_rejected"), 1 } },
        true);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 1) << QJsonDocument(turn.results.back()).toJson().constData();
    EXPECT_TRUE(turn.data(0)
                    .value(QStringLiteral("content"))
                    .toString()
                    .contains(QLatin1String("after a rejection")));
    EXPECT_EQ(counters().keyRejections, before.keyRejections + 1);
    EXPECT_EQ(counters().v5Requests, before.v5Requests + 2);
}

// The first turn makes sure a valid key is in place. The second uses that key, but its answer
// carries a lifetime of 0, so the third has to fetch. Counted from the snapshot, key requests go
// +0 after the second turn and +1 after the third.
TEST_F(HttpEndToEnd, ZeroEncryptionTtlMakesTheNextTurnFetchAKey)
{
    Turn first;
    ask(first, { { QStringLiteral("question"), QStringLiteral("one") } }, true);
    ASSERT_TRUE(waitFor([&] { return first.done(); }, 30000));
    // Taken after the first turn, so it does not matter whether that turn had to fetch a key.
    const auto before = counters();
    Turn second;
    ask(second,
        { { QStringLiteral("question"), QStringLiteral("two") },
            { QStringLiteral("encryption_ttl"), 0 } },
        true);
    ASSERT_TRUE(waitFor([&] { return second.done(); }, 30000));
    EXPECT_EQ(counters().keyRequests, before.keyRequests) << "a valid key is used as it is";
    Turn third;
    ask(third, { { QStringLiteral("question"), QStringLiteral("three") } }, true);
    ASSERT_TRUE(waitFor([&] { return third.done(); }, 30000));
    EXPECT_EQ(counters().keyRequests, before.keyRequests + 1);
    EXPECT_TRUE(
        third.data(0).value(QStringLiteral("content")).toString().contains(QLatin1String("three")));
}

// The answer takes 1500 ms and the time-out is 800 ms, so the turn can succeed only if the
// heartbeats, sent every 200 ms, keep restarting the time-out. A result count of 1 shows that no
// heartbeat was passed on to the caller.
TEST_F(HttpEndToEnd, HeartbeatsOutlastTheTimeout)
{
    Turn turn;
    ask(turn,
        { { QStringLiteral("question"), QStringLiteral("slow one") },
            { QStringLiteral("delay_ms"), 1500 }, { QStringLiteral("heartbeat_ms"), 200 } },
        false, 800);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 1);
    EXPECT_TRUE(turn.data(0)
                    .value(QStringLiteral("content"))
                    .toString()
                    .contains(QLatin1String("slow one")))
        << QJsonDocument(turn.results.back()).toJson().constData();
}

// One good section arrives before the broken line. The turn must then end with 60003 as its second
// and last result, without waiting for the time-out.
TEST_F(HttpEndToEnd, BadStreamLineEndsTheTurn)
{
    Turn turn;
    ask(turn,
        { { QStringLiteral("question"), QStringLiteral("broken") },
            { QStringLiteral("stream"), true }, { QStringLiteral("bad_line"), true } });
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    ASSERT_EQ(turn.results.size(), 2);
    EXPECT_EQ(turn.data(1).value(QStringLiteral("code")).toInt(), 60003);
}

// Signs with a secret the service does not have. The service's own refusal, 40114, must reach the
// caller as the single result.
TEST_F(HttpEndToEnd, WrongSigningKeyIsRefusedByTheService)
{
    ZoHostProfile::instance().setValue(QStringLiteral("credentials/http_secret_key"),
        QStringLiteral("another-secret-0123456789abcdefg"));
    Turn turn;
    ask(turn, { { QStringLiteral("question"), QStringLiteral("forged") } });
    // The outcome is kept and asserted further down, because a failed ASSERT leaves the test at
    // once and the wrong secret would stay in the shared profile for the tests that follow.
    const bool done = waitFor([&] { return turn.done(); }, 30000);
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/http_secret_key"), QLatin1String(kSecret));
    ASSERT_TRUE(done);
    ASSERT_EQ(turn.results.size(), 1);
    EXPECT_EQ(turn.data(0).value(QStringLiteral("code")).toInt(), 40114);
}

// A host on the application thread that gives its client back from inside the final result: the
// last engine reference then goes while the engine's own HTTP reply is still delivering that
// result. The engine must outlive the reply's signal and go right after.
TEST_F(HttpEndToEnd, ClientDestroyedInsideItsFinalResultOnTheApplicationThread)
{
    // The fixture's client has to go first, or it would hold the engine and the client created
    // below would not be the last one.
    home.run([this] { DestroyChatClient(client); });
    client = nullptr;
    zoai::test::spin(20);

    // Created directly and not through home.run(), so the application thread is this client's home
    // and its results arrive while waitFor() below runs that thread's event loop.
    IZoAiChatClient* own = CreateChatClient();
    Turn turn;
    const QJsonObject params { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") } };
    own->request("chat", "chat", params,
        QJsonObject { { QStringLiteral("question"), QStringLiteral("last words") },
            { QStringLiteral("stream"), true }, { QStringLiteral("sections"), 3 } },
        [&turn, &own](QJsonValue v, bool f) {
            turn.add(v, f);
            if (f) {
                // Destroys the client from within its own callback. Clearing the pointer is also
                // the signal the wait below looks for; both happen on this thread, so no lock is
                // needed.
                DestroyChatClient(own);
                own = nullptr;
            }
            return false;
        });
    ASSERT_TRUE(waitFor([&] { return own == nullptr; }, 30000));
    // All three sections must have arrived, the one that destroyed the client included.
    EXPECT_EQ(turn.count(), 3);
    // More work afterwards runs on a fresh engine.
    zoai::test::spin(50);
    // Gives the fixture a client again, both for the follow-up turn and for TearDown() to destroy.
    home.run([this] { client = CreateChatClient(); });
    Turn after;
    ask(after, { { QStringLiteral("question"), QStringLiteral("still there?") } });
    EXPECT_TRUE(waitFor([&] { return after.done(); }, 30000));
}

// A client given back on its home thread while its answer is still streaming in: no result
// reaches it once DestroyChatClient() has returned, whether the engine goes with it (the reply is
// dropped mid-stream) or lives on for another client (the rest is turned away), and the next
// client is served.
TEST_F(HttpEndToEnd, ClientDestroyedWhileItsAnswerStreams)
{
    constexpr int kSections = 40;
    const QJsonObject params { { QStringLiteral("component"), QStringLiteral("e2e-http") },
        { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("timeout_ms"), 60000 } };
    const QJsonObject data { { QStringLiteral("question"), QStringLiteral("a long answer") },
        { QStringLiteral("stream"), true }, { QStringLiteral("sections"), kSections },
        { QStringLiteral("delay_ms"), 50 } };
    // The first pass destroys the last client, the second destroys one while another keeps the
    // engine alive.
    for (const bool lastClient : { true, false }) {
        SCOPED_TRACE(lastClient ? "the engine goes with the client" : "another client keeps it");
        const zoai::test::MidStreamDestruction outcome
            = zoai::test::destroyWhileStreaming(home, client, params, data, lastClient);
        EXPECT_TRUE(outcome.settled);
        // Counts results that arrived after the destruction had returned; a single one would mean
        // a callback into a client that is gone.
        EXPECT_EQ(outcome.late, 0);
        // At least 2 but fewer than 40 results show that the destruction really fell in the middle
        // of the stream.
        EXPECT_GE(outcome.delivered, 2);
        EXPECT_LT(outcome.delivered, kSections);
        // Only a surviving engine goes on receiving the rest of the answer, so only then must some
        // results have been turned away.
        if (!lastClient) {
            EXPECT_GT(outcome.discarded, 0);
        }
        // The client passed to the helper is gone by now, so each pass leaves a new one for the
        // next pass, the closing turn and TearDown().
        home.run([this] { client = CreateChatClient(); });
    }
    Turn after;
    ask(after, { { QStringLiteral("question"), QStringLiteral("still there?") } });
    EXPECT_TRUE(waitFor([&] { return after.done(); }, 30000));
    // Finishing alone would not be enough, since an error also ends a turn. A missing code counts
    // as 0, which means a good answer.
    EXPECT_EQ(after.data(0).value(QStringLiteral("code")).toInt(0), 0);
}
