// Chat turns answered by a language model, end to end: the module's public interface on a
// caller's own thread, the reference service (push gateway and HTTP chat API on loopback TLS),
// and behind it a scripted OpenAI-compatible streaming server that stands in for the model and
// checks what it is asked. Both roads: the long connection through the real push SDK plug-in,
// and HTTPS plain, with the fixed key and AESGCM, as an event stream and as one JSON answer.
#include "api/homethread.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "scriptedupstream.h"
#include "support/eventloop.h"
#include "support/resultcollector.h"
#include "zorefserver.h"
#include "zorefupstream.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <ostream>
#include <zoaichatclient/IZoAiChatClient.h>

using upstreamtest::ScriptedUpstream;
using upstreamtest::UpstreamScript;
using upstreamtest::UpstreamStep;
using zoai::test::HomeThread;
using zoai::test::waitFor;
using Turn = zoai::test::ResultCollector;

namespace {

constexpr char kUser[] = "model-user";
constexpr char kSession[] = "model-session-not-for-logs";
constexpr char kTcpAccessId[] = "5b6f0e1c9a2d4f5e8a7b6c5d4e3f2a1c";
constexpr char kTcpSignKey[] = "d0ffee00d15ea5e0b16b00b5deadbeef";
constexpr char kHttpAccessId[] = "AKmodel123456789";
constexpr char kHttpSecret[] = "model-secret-0123456789abcdefghi";
constexpr char kAesKey[] = "bW9kZWwtZml4ZWQta2V5LTAxMjM0NTY3ODlhYmNkZWY=";
constexpr char kAesIv[] = "model-iv-0123456";
constexpr char kApiKey[] = "sk-upstream-key-not-for-logs-0042";
constexpr char kSystemPrompt[] = "You are the suite's assistant. Answer briefly.";
constexpr char kModel[] = "scripted-model";

// The push connection's keep-alive in this program. Pings go out often, so that a gateway that
// stops reading is found out soon after it stops; the wait for a pong stays long for every test
// but the one that freezes the gateway, so a pong that is merely slow on a busy machine never
// costs a connection.
constexpr int kPingIntervalMs = 200;
constexpr int kPongWaitMs = 5000;
// The frozen gateway: it stops reading for kFreezeMs, well past the next ping plus the short
// wait for its pong, which the client's pong wait is set to while that test runs.
constexpr int kFrozenPongWaitMs = 300;
constexpr int kFreezeMs = 1500;
const QString kPongWaitKey = QStringLiteral("pushsdk/pong_wait_ms");

/// How a chat turn travels.
struct Road
{
    const char* name;
    bool http;
    bool enableV5;
    bool privatization;
    bool stream; ///< HTTP: an event stream with a unit per section, else one JSON unit
    /// Sections of the answer reach the caller one by one (the long connection, event streams).
    bool sectioned() const { return !http || stream; }
};

const Road kRoads[] = {
    { "push", false, false, false, false },
    { "http_plain_stream", true, true, true, true },
    { "http_fixedkey_stream", true, false, false, true },
    { "http_fixedkey_json", true, false, false, false },
    { "http_v5_stream", true, true, false, true },
    { "http_v5_json", true, true, false, false },
};

std::string roadName(const ::testing::TestParamInfo<Road>& info)
{
    return info.param.name;
}

QString joinedContent(Turn& turn)
{
    QString text;
    for (int i = 0; i < turn.count(); ++i)
        text += turn.data(i).value(QStringLiteral("content")).toString();
    return text;
}

} // namespace

/// The scripted model server and the reference service in front of it, once for the whole
/// program: the client's push connection and the host profile outlive single test suites.
class ServiceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        upstream = new ScriptedUpstream();
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.users[kUser] = kSession;
        config.accessId = kTcpAccessId;
        config.signKey = kTcpSignKey;
        config.pingIntervalMs = kPingIntervalMs;
        config.http.accessId = kHttpAccessId;
        config.http.secretKey = kHttpSecret;
        config.http.aesKeyBase64 = kAesKey;
        config.http.aesIv = kAesIv;
        config.upstream.url = upstream->baseUrl();
        config.upstream.model = kModel;
        config.upstream.apiKey = kApiKey;
        config.upstream.systemPrompt = kSystemPrompt;
        config.upstream.mergeMs
            = 0; // one section per chunk: the counts below do not depend on timing
        config.upstream.log = [](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            serviceLog.push_back(line);
        };
        server = new zoai::refservice::ZoRefServer(config);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        const QString base = QString::fromStdString(server->baseUrl());

        ZoHostProfile& profile = ZoHostProfile::instance();
        profile.setValue(QStringLiteral("domains/aichatserver"), base);
        profile.setValue(
            QStringLiteral("domains/aiapichatserver"), QString(base + QStringLiteral("/aiapi/")));
        profile.setValue(QStringLiteral("domains/aiapichatserverv5"), base);
        profile.setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
        profile.setValue(QStringLiteral("account/user_id"), QLatin1String(kUser));
        profile.setValue(QStringLiteral("account/session_id"), QLatin1String(kSession));
        profile.setValue(QStringLiteral("credentials/tcp_access_id"), QLatin1String(kTcpAccessId));
        profile.setValue(QStringLiteral("credentials/tcp_sign_key"), QLatin1String(kTcpSignKey));
        profile.setValue(
            QStringLiteral("credentials/http_access_id"), QLatin1String(kHttpAccessId));
        profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kHttpSecret));
        profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey));
        profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv));
        profile.setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
        profile.setValue(QStringLiteral("plugins/root"), QStringLiteral(ZOAI_PLUGIN_ROOT));
        profile.setValue(kPongWaitKey, kPongWaitMs);
        ASSERT_GT(ZoHostTls::applyToDefaultConfiguration(), 0);
    }
    void TearDown() override
    {
        server->stop();
        delete server;
        server = nullptr;
        delete upstream;
        upstream = nullptr;
        std::lock_guard<std::mutex> lock(logMutex);
        for (const std::string& line : serviceLog)
            EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    }

    static inline ScriptedUpstream* upstream = nullptr;
    static inline zoai::refservice::ZoRefServer* server = nullptr;
    static inline std::mutex logMutex;
    static inline std::vector<std::string> serviceLog;
};

[[maybe_unused]] auto* const kEnvironment
    = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

class UpstreamEndToEnd : public ::testing::Test
{
protected:
    static constexpr ScriptedUpstream*& upstream = ServiceEnvironment::upstream;
    static constexpr zoai::refservice::ZoRefServer*& server = ServiceEnvironment::server;

    void SetUp() override
    {
        ZoHostRuntime::startLogCapture();
        home.run([this] { client = CreateChatClient(); });
    }
    void TearDown() override
    {
        home.run([this] { DestroyChatClient(client); });
        if (appClient)
            DestroyChatClient(appClient);
        for (const QString& line : ZoHostRuntime::capturedLogLines()) {
            EXPECT_FALSE(line.contains(QLatin1String(kApiKey))) << qPrintable(line);
            EXPECT_FALSE(line.contains(QLatin1String(kSession))) << qPrintable(line);
        }
        ZoHostRuntime::stopLogCapture();
    }

    /// Asks on the client of the caller's own thread, or (onApplicationThread) on a client made
    /// on the application thread. A request that times out after it was sent stays in the
    /// engine's cache of late answers with its callback until the engine goes at exit; only a
    /// client of the application thread can still be cleaned up then.
    /// dismissAfter > 0: the callback returns true (the caller dismisses the rest) from the
    /// dismissAfter-th result on.
    void ask(Turn& turn, const Road& road, QJsonObject data, int timeoutMs = 20000,
        bool onApplicationThread = false, int dismissAfter = 0)
    {
        askWith(road, std::move(data), timeoutMs, onApplicationThread,
            [&turn, dismissAfter](QJsonValue v, bool f) {
                turn.add(v, f);
                return dismissAfter > 0 && turn.count() >= dismissAfter;
            });
    }

    /// The same with a callback of the caller's own.
    void askWith(const Road& road, QJsonObject data, int timeoutMs, bool onApplicationThread,
        std::function<bool(QJsonValue, bool)> callback)
    {
        QJsonObject params { { QStringLiteral("component"), QStringLiteral("upstream-e2e") },
            { QStringLiteral("timeout_ms"), timeoutMs } };
        if (road.http) {
            params.insert(QStringLiteral("use_http"), true);
            params.insert(QStringLiteral("api_method"), QStringLiteral("post"));
            // enableV5 requests go to their own domain, where the API sits at the root.
            params.insert(QStringLiteral("api_path"), QStringLiteral("/api/v1/chat"));
            params.insert(QStringLiteral("enable_v5"), road.enableV5);
            params.insert(QStringLiteral("privatization"), road.privatization);
            data.insert(QStringLiteral("stream"), road.stream);
        }
        if (onApplicationThread) {
            if (!appClient)
                appClient = CreateChatClient();
            appClient->request("chat", "chat", params, data, std::move(callback));
            return;
        }
        home.run([&, data, params] { client->request("chat", "chat", params, data, callback); });
    }

    static zoai::refservice::ZoRefUpstreamCounters counters()
    {
        return server->upstream()->counters();
    }

    HomeThread home;
    IZoAiChatClient* client = nullptr;
    IZoAiChatClient* appClient = nullptr;
};

class UpstreamRoad : public UpstreamEndToEnd, public ::testing::WithParamInterface<Road>
{
protected:
    /// A successful answer: the pieces in order, then the final section.
    void expectAnswer(Turn& turn, const std::vector<QString>& pieces, const QString& finishReason)
    {
        const Road& road = GetParam();
        QString whole;
        for (const QString& piece : pieces)
            whole += piece;
        ASSERT_TRUE(turn.done());
        if (!road.sectioned()) {
            ASSERT_EQ(turn.count(), 1) << QJsonDocument(turn.results.back()).toJson().constData();
            EXPECT_EQ(turn.data(0).value(QStringLiteral("content")).toString(), whole);
        } else {
            ASSERT_EQ(turn.count(), static_cast<int>(pieces.size()) + 1)
                << QJsonDocument(turn.results.back()).toJson().constData();
            for (int i = 0; i < turn.count(); ++i) {
                SCOPED_TRACE(i);
                const QJsonObject data = turn.data(i);
                // The long connection counts sections from 0, HTTP from 1.
                EXPECT_EQ(data.value(QStringLiteral("content_seq")).toInt(), road.http ? i + 1 : i);
                EXPECT_EQ(data.value(QStringLiteral("content")).toString(),
                    i < static_cast<int>(pieces.size()) ? pieces[static_cast<std::size_t>(i)]
                                                        : QString());
                EXPECT_EQ(turn.finished[i], i == turn.count() - 1);
            }
        }
        const QJsonObject last = turn.data(turn.count() - 1);
        EXPECT_EQ(last.value(QStringLiteral("code")).toInt(0), 0);
        EXPECT_TRUE(last.value(QStringLiteral("msg_finished")).toBool());
        EXPECT_EQ(last.value(QStringLiteral("finish_reason")).toString(), finishReason);
        EXPECT_EQ(joinedContent(turn), whole);
        for (QThread* thread : turn.threads)
            EXPECT_EQ(thread, home.thread());
    }

    void printTranscript(const char* question, Turn& turn)
    {
        std::cout << "[" << GetParam().name << "] user: " << question << "\n";
        for (int i = 0; i < turn.count(); ++i)
            std::cout << "[" << GetParam().name << "]   result " << i + 1
                      << (turn.finished[i] ? " (final)" : "") << ": "
                      << QJsonDocument(turn.results[i]).toJson(QJsonDocument::Compact).constData()
                      << "\n";
        std::cout << "[" << GetParam().name << "] assistant: " << qPrintable(joinedContent(turn))
                  << std::endl;
    }
};

TEST_P(UpstreamRoad, TwoTurnConversationCarriesItsHistory)
{
    const Road& road = GetParam();
    const QString conversation = QStringLiteral("conv-") + QLatin1String(road.name);
    const std::size_t before = upstream->requests().size();

    upstream->expect(UpstreamScript::answer({ "Paris", " is the capital", " of France." }, 30));
    Turn first;
    ask(first, road,
        { { QStringLiteral("question"), QStringLiteral("What is the capital of France?") },
            { QStringLiteral("chat_sess_id"), conversation } });
    ASSERT_TRUE(waitFor([&] { return first.done(); }, 30000));
    expectAnswer(first,
        { QStringLiteral("Paris"), QStringLiteral(" is the capital"),
            QStringLiteral(" of France.") },
        QStringLiteral("stop"));
    printTranscript("What is the capital of France?", first);

    upstream->expect(UpstreamScript::answer({ "About 2.1 million", " people." }, 30));
    Turn second;
    ask(second, road,
        { { QStringLiteral("question"), QStringLiteral("How many people live there?") },
            { QStringLiteral("chat_sess_id"), conversation } });
    ASSERT_TRUE(waitFor([&] { return second.done(); }, 30000));
    expectAnswer(second, { QStringLiteral("About 2.1 million"), QStringLiteral(" people.") },
        QStringLiteral("stop"));
    printTranscript("How many people live there?", second);

    ASSERT_TRUE(waitFor([&] { return upstream->requests().size() >= before + 2; }));
    const auto requests = upstream->requests();
    const upstreamtest::UpstreamRequest& asked = requests[before + 1];
    EXPECT_EQ(asked.method, "POST");
    EXPECT_EQ(asked.target, "/v1/chat/completions");
    EXPECT_EQ(asked.headers.at("authorization"), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(asked.body.value(QStringLiteral("model")).toString(), QLatin1String(kModel));
    EXPECT_TRUE(asked.body.value(QStringLiteral("stream")).toBool());
    const QJsonArray expected {
        QJsonObject { { QStringLiteral("role"), QStringLiteral("system") },
            { QStringLiteral("content"), QLatin1String(kSystemPrompt) } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), QStringLiteral("What is the capital of France?") } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("assistant") },
            { QStringLiteral("content"), QStringLiteral("Paris is the capital of France.") } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), QStringLiteral("How many people live there?") } },
    };
    EXPECT_EQ(asked.body.value(QStringLiteral("messages")).toArray(), expected)
        << QJsonDocument(asked.body).toJson().constData();
}

TEST_P(UpstreamRoad, AnswerCutOffByItsLengthEndsNormallyAndSaysSo)
{
    upstream->expect(UpstreamScript::answer({ "The first part of a long" }, 0, "length"));
    Turn turn;
    ask(turn, GetParam(),
        { { QStringLiteral("question"), QStringLiteral("Tell me everything.") } });
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    expectAnswer(turn, { QStringLiteral("The first part of a long") }, QStringLiteral("length"));
}

INSTANTIATE_TEST_SUITE_P(Roads, UpstreamRoad, ::testing::ValuesIn(kRoads), roadName);

namespace {

/// A fault of the upstream and the error answer it must become.
struct Fault
{
    const char* name;
    enum Setup { Scripted, Unreachable, Silent } setup;
    std::vector<UpstreamScript> scripts; ///< of the attempts, in order
    int code;
    const char* msg;
    bool partial; ///< "partial" was streamed before the fault
};

UpstreamScript partialThen(UpstreamStep::Kind kind, std::string value = {})
{
    UpstreamScript script;
    script.then(UpstreamStep::Text, "partial").then(kind, std::move(value), 50);
    return script;
}

const Fault kFaults[] = {
    { "unreachable", Fault::Unreachable, {}, 50201, "upstream unreachable", false },
    { "error_line", Fault::Scripted,
        { partialThen(UpstreamStep::Raw,
            "error: {\"error\":{\"code\":500,\"message\":\"slot unavailable\"}}\n\n"
            "data: [DONE]\n\n") },
        50205, "upstream reported an error", true },
    { "error_event", Fault::Scripted,
        { partialThen(
            UpstreamStep::Raw, "event: error\ndata: {\"message\":\"boom\"}\n\ndata: [DONE]\n\n") },
        50205, "upstream reported an error", true },
    { "rate_limited", Fault::Scripted,
        { UpstreamScript::refusal(429, "{}", { { "Retry-After", "0" } }),
            UpstreamScript::refusal(429, "{}", { { "Retry-After", "0" } }),
            UpstreamScript::refusal(429, "{}", { { "Retry-After", "0" } }) },
        42901, "upstream rate limited, retry in 1 s", false },
    { "question_too_long", Fault::Scripted,
        { UpstreamScript::refusal(400,
            R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})") },
        41321, "question too long for the model", false },
    { "http_error", Fault::Scripted,
        { UpstreamScript::refusal(500, R"({"error":{"message":"internal"}})") }, 50202,
        "upstream answered HTTP 500", false },
    { "key_refused_and_quoted", Fault::Scripted,
        { UpstreamScript::refusal(401,
            std::string(R"({"error":{"message":"Incorrect API key provided: )") + kApiKey
                + "\"}}") },
        50202, "upstream answered HTTP 401", false },
    { "stream_cut", Fault::Scripted, { partialThen(UpstreamStep::Cut) }, 50203,
        "upstream stream cut", true },
    { "malformed_chunk", Fault::Scripted,
        { partialThen(UpstreamStep::Raw, "data: {\"choices\":[oops\n\n") }, 50204,
        "upstream sent a malformed chunk", true },
    { "error_object", Fault::Scripted,
        { partialThen(UpstreamStep::Raw, "data: {\"error\":{\"message\":\"overloaded\"}}\n\n") },
        50205, "upstream reported an error", true },
    { "silent", Fault::Silent, { partialThen(UpstreamStep::Stall) }, 50401, "upstream timed out",
        true },
};

/// The long connection, an event stream and one JSON answer: a table of cases runs on these.
const Road kCaseRoads[] = { kRoads[0], kRoads[2], kRoads[5] };

/// "<case>_<road>" for a table of cases crossed with kCaseRoads.
template<class Case>
std::string caseOnRoadName(const ::testing::TestParamInfo<std::tuple<Case, Road>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

} // namespace

class UpstreamFault : public UpstreamEndToEnd,
                      public ::testing::WithParamInterface<std::tuple<Fault, Road>>
{
};

TEST_P(UpstreamFault, BecomesTheServicesErrorAnswer)
{
    const auto& [fault, road] = GetParam();
    const auto before = counters();
    if (fault.setup == Fault::Unreachable)
        upstream->stopListening();
    for (const UpstreamScript& script : fault.scripts)
        upstream->expect(script);
    if (fault.setup == Fault::Silent)
        server->upstream()->setTimeoutMs(1000);

    Turn turn;
    ask(turn, road,
        { { QStringLiteral("question"), QStringLiteral("Will this work?") },
            { QStringLiteral("chat_sess_id"), QStringLiteral("conv-faults") } });
    const bool done = waitFor([&] { return turn.done(); }, 30000);
    if (fault.setup == Fault::Unreachable)
        upstream->listenAgain();
    server->upstream()->setTimeoutMs(60000);
    ASSERT_TRUE(done);

    const QJsonObject last = turn.data(turn.count() - 1);
    EXPECT_EQ(last.value(QStringLiteral("code")).toInt(), fault.code)
        << QJsonDocument(last).toJson().constData();
    EXPECT_EQ(last.value(QStringLiteral("msg")).toString(), QLatin1String(fault.msg));
    EXPECT_FALSE(QJsonDocument(last).toJson().contains(kApiKey));
    // What streamed before the fault reached the caller first, where the road streams.
    const bool partialSeen = fault.partial && road.sectioned();
    ASSERT_EQ(turn.count(), partialSeen ? 2 : 1);
    if (partialSeen) {
        EXPECT_EQ(
            turn.data(0).value(QStringLiteral("content")).toString(), QStringLiteral("partial"));
    }
    EXPECT_EQ(counters().failed, before.failed + 1);
    EXPECT_EQ(counters().cancelled, before.cancelled);
    EXPECT_TRUE(server->upstream()->conversations().history("conv-faults").empty())
        << "a failed turn joins no history";
}

INSTANTIATE_TEST_SUITE_P(Faults, UpstreamFault,
    ::testing::Combine(::testing::ValuesIn(kFaults), ::testing::ValuesIn(kCaseRoads)),
    caseOnRoadName<Fault>);

TEST_F(UpstreamEndToEnd, ClientThatClosesItsHttpConnectionCancelsTheUpstreamRequest)
{
    const auto before = counters();
    const int closedBefore = upstream->peerClosed();
    UpstreamScript stall;
    stall.then(UpstreamStep::Stall);
    upstream->expect(stall);
    Turn turn;
    // The client gives up after 3 s and drops the reply, which closes its connection; the
    // service would wait 60 s for the model.
    ask(turn, kRoads[2], { { QStringLiteral("question"), QStringLiteral("Are you thinking?") } },
        3000, true);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    EXPECT_EQ(turn.data(0).value(QStringLiteral("code")).toInt(), 60007);
    EXPECT_TRUE(waitFor([&] { return upstream->peerClosed() == closedBefore + 1; }, 30000));
    EXPECT_TRUE(waitFor([&] { return counters().cancelled == before.cancelled + 1; }, 10000));
    EXPECT_EQ(counters().failed, before.failed);
}

TEST_F(UpstreamEndToEnd, DroppedPushConnectionCancelsTheUpstreamRequest)
{
    // Prove the push connection is up first, so the stalled turn below is really sent.
    upstream->expect(UpstreamScript::answer({ "ready" }));
    Turn warm;
    ask(warm, kRoads[0], { { QStringLiteral("question"), QStringLiteral("Ready?") } });
    ASSERT_TRUE(waitFor([&] { return warm.done(); }, 30000));

    const auto before = counters();
    const int closedBefore = upstream->peerClosed();
    UpstreamScript stall;
    stall.then(UpstreamStep::Stall);
    upstream->expect(stall);
    Turn turn;
    // The gateway stops reading for a while after this request: the client's next ping goes
    // unanswered, it gives the connection up as dead and closes it, and the gateway finds it
    // closed when it reads again.
    ZoHostProfile::instance().setValue(kPongWaitKey, kFrozenPongWaitMs);
    const auto restore
        = qScopeGuard([] { ZoHostProfile::instance().setValue(kPongWaitKey, kPongWaitMs); });
    ask(turn, kRoads[0],
        { { QStringLiteral("question"), QStringLiteral("Still with me?") },
            { QStringLiteral("freeze_ms"), kFreezeMs } },
        20000, true);
    // The client library runs on this thread: wait with its event loop running.
    EXPECT_TRUE(waitFor([&] { return upstream->peerClosed() == closedBefore + 1; }, 60000));
    EXPECT_TRUE(waitFor([&] { return counters().cancelled == before.cancelled + 1; }, 10000));
    EXPECT_EQ(counters().failed, before.failed);
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 60000));
    EXPECT_NE(turn.data(turn.count() - 1).value(QStringLiteral("code")).toInt(), 0);
}

namespace {

/// A dialect of a real server that must come out as a normal answer.
struct Dialect
{
    const char* name;
    UpstreamScript script;
    const char* answer;
    const char* reasoning;
};

std::string contentEvent(const std::string& jsonString)
{
    return R"(data: {"choices":[{"delta":{"content":")" + jsonString + "\"}}]}\n\n";
}

const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";

UpstreamScript thinkingThenAnswer(const char* member)
{
    UpstreamScript script;
    script.then(UpstreamStep::Delta, std::string(R"({")") + member + R"(":"Counting. "})")
        .then(UpstreamStep::Delta, std::string(R"({")") + member + R"(":"Two."})")
        .then(UpstreamStep::Text, "Two")
        .then(UpstreamStep::Text, " apples.")
        .then(UpstreamStep::Finish, "stop");
    return script;
}

const Dialect kDialects[] = {
    { "byte_order_mark",
        UpstreamScript::raw(
            { "\xEF\xBB\xBF" + contentEvent("Hello"), contentEvent(" there"), kStop }),
        "Hello there", "" },
    { "content_parts",
        UpstreamScript::raw(
            { R"(data: {"choices":[{"delta":{"content":[{"type":"text","text":"Bon"},{"type":"text","text":"jour"}]}}]})"
              "\n\n",
                kStop }),
        "Bonjour", "" },
    { "reasoning_content", thinkingThenAnswer("reasoning_content"), "Two apples.",
        "Counting. Two." },
    { "reasoning", thinkingThenAnswer("reasoning"), "Two apples.", "Counting. Two." },
    { "utf8_cut_between_chunks",
        UpstreamScript::raw({ contentEvent("Gr\xC3"), contentEvent("\xBC\xC3\x9F"),
            contentEvent(" \xE4\xBD"), contentEvent("\xA0\xE5\xA5\xBD"), kStop }),
        "Gr\xC3\xBC\xC3\x9F \xE4\xBD\xA0\xE5\xA5\xBD", "" },
    { "surrogates_cut_between_chunks",
        UpstreamScript::raw({ contentEvent("ok \\ud83d"), contentEvent("\\udc4d"), kStop }),
        "ok \xF0\x9F\x91\x8D", "" },
};

} // namespace

class UpstreamDialect : public UpstreamEndToEnd,
                        public ::testing::WithParamInterface<std::tuple<Dialect, Road>>
{
};

TEST_P(UpstreamDialect, ReachesTheCallerAsAWholeAnswer)
{
    const auto& [dialect, road] = GetParam();
    const QString conversation = QStringLiteral("dialect-")
        + QString::fromStdString(caseOnRoadName<Dialect>({ GetParam(), 0 }));
    upstream->expect(dialect.script);
    Turn turn;
    ask(turn, road,
        { { QStringLiteral("question"), QStringLiteral("How many?") },
            { QStringLiteral("chat_sess_id"), conversation } });
    ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
    const QJsonObject last = turn.data(turn.count() - 1);
    ASSERT_EQ(last.value(QStringLiteral("code")).toInt(0), 0)
        << QJsonDocument(last).toJson().constData();
    EXPECT_EQ(last.value(QStringLiteral("finish_reason")).toString(), QStringLiteral("stop"));
    EXPECT_EQ(joinedContent(turn), QString::fromUtf8(dialect.answer));

    QString reasoning;
    for (int i = 0; i < turn.count(); ++i) {
        const QJsonObject data = turn.data(i);
        if (!data.contains(QStringLiteral("reasoning")))
            continue;
        reasoning += data.value(QStringLiteral("reasoning")).toString();
        // A section of reasoning carries no answer text, except the one unit of a JSON answer.
        if (road.sectioned()) {
            EXPECT_FALSE(data.contains(QStringLiteral("content")));
            EXPECT_FALSE(turn.finished[i]);
        }
    }
    EXPECT_EQ(reasoning, QString::fromUtf8(dialect.reasoning));

    // The history holds the answer as the caller saw it, and no reasoning.
    const auto history = server->upstream()->conversations().history(conversation.toStdString());
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].answer, dialect.answer);
}

INSTANTIATE_TEST_SUITE_P(Dialects, UpstreamDialect,
    ::testing::Combine(::testing::ValuesIn(kDialects), ::testing::ValuesIn(kCaseRoads)),
    caseOnRoadName<Dialect>);

namespace {

using Clock = std::chrono::steady_clock;

/// A client that stops a turn while its answer is still coming. It sends a turn of a
/// conversation; once stopNow() says so, stop() lets go of the request and returns the moment
/// the client gave up its connection, as near as the client can tell. The model (script())
/// would go on for a minute: a closed upstream connection can only be the service cancelling.
///
/// The module's own dismissal over HTTP is one more of these: the callback returns true on the
/// first section, and the engine aborts its reply.
class TurnStopper
{
public:
    virtual ~TurnStopper() = default;
    virtual UpstreamScript script() const = 0;
    virtual void start(const QString& question, const QString& conversation) = 0;
    virtual bool stopNow() = 0;
    virtual Clock::time_point stop() = 0;
    /// What the client saw of the turn, once the upstream has closed.
    virtual void checkTheClient() { }
};

/// A model that goes on until its client goes away.
UpstreamScript endlessStory()
{
    UpstreamScript endless;
    endless.then(UpstreamStep::Text, "Once upon a time").then(UpstreamStep::Endless, " and", 20);
    return endless;
}

/// A bare HTTPS client of the chat API that reads the event stream and closes its connection
/// after the first section.
class BareClientStopper : public TurnStopper
{
public:
    UpstreamScript script() const override { return endlessStory(); }
    void start(const QString& question, const QString& conversation) override
    {
        QNetworkRequest request(
            QUrl(QString::fromStdString(ServiceEnvironment::server->baseUrl() + "/api/v1/chat")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        const QJsonObject data { { QStringLiteral("question"), question },
            { QStringLiteral("chat_sess_id"), conversation }, { QStringLiteral("stream"), true } };
        reply = nam.post(request, QJsonDocument(data).toJson());
        QObject::connect(
            reply, &QNetworkReply::readyRead, reply, [this] { received += reply->readAll(); });
    }
    bool stopNow() override { return received.contains("\"content\":\"Once upon a time\""); }
    Clock::time_point stop() override
    {
        const auto now = Clock::now();
        reply->abort();
        reply->deleteLater();
        return now;
    }

private:
    QNetworkAccessManager nam;
    QNetworkReply* reply = nullptr;
    QByteArray received;
};

/// The module over HTTP, whose time-out drops the reply while the model has said nothing yet.
/// It lets go when the engine drops the reply, just before the caller hears of the time-out:
/// the upstream may close before stop()'s moment.
class ModuleTimeOutStopper : public TurnStopper
{
public:
    explicit ModuleTimeOutStopper(std::function<void(Turn&, QJsonObject)> ask)
        : askOnApplicationThread(std::move(ask))
    { }
    UpstreamScript script() const override
    {
        UpstreamScript silent;
        silent.then(UpstreamStep::Stall);
        return silent;
    }
    void start(const QString& question, const QString& conversation) override
    {
        askOnApplicationThread(turn,
            { { QStringLiteral("question"), question },
                { QStringLiteral("chat_sess_id"), conversation } });
    }
    bool stopNow() override
    {
        if (!turn.done())
            return false;
        timedOutAt = Clock::now();
        return true;
    }
    Clock::time_point stop() override
    {
        EXPECT_EQ(turn.data(0).value(QStringLiteral("code")).toInt(), 60007);
        return timedOutAt;
    }

private:
    std::function<void(Turn&, QJsonObject)> askOnApplicationThread;
    Turn turn;
    Clock::time_point timedOutAt;
};

/// The module over HTTP, whose caller dismisses the turn (its callback returns true) on the
/// first section: the engine aborts the reply. stop() is the moment the callback returned true.
class ModuleDismissalStopper : public TurnStopper
{
public:
    using Ask = std::function<void(QJsonObject, std::function<bool(QJsonValue, bool)>)>;
    explicit ModuleDismissalStopper(Ask ask)
        : askWithCallback(std::move(ask))
    { }
    UpstreamScript script() const override { return endlessStory(); }
    void start(const QString& question, const QString& conversation) override
    {
        askWithCallback({ { QStringLiteral("question"), question },
                            { QStringLiteral("chat_sess_id"), conversation } },
            [this](QJsonValue v, bool f) {
                turn.add(v, f);
                if (f)
                    return false;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    dismissedAt = Clock::now();
                }
                dismissed = true;
                return true;
            });
    }
    bool stopNow() override { return dismissed; }
    Clock::time_point stop() override
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return dismissedAt;
    }
    void checkTheClient() override
    {
        EXPECT_EQ(turn.count(), 1) << "nothing reaches a caller after its dismissal";
        EXPECT_FALSE(turn.done());
        EXPECT_EQ(turn.data(0).value(QStringLiteral("content")).toString(),
            QStringLiteral("Once upon a time"));
    }

private:
    Ask askWithCallback;
    Turn turn;
    std::atomic<bool> dismissed { false };
    std::mutex mutex;
    Clock::time_point dismissedAt;
};

struct StopMethod
{
    const char* name;
    enum Kind { BareClientCloses, ModuleTimeOut, ModuleDismissal } kind;
    /// The road of the module's turn.
    int road = 2;
    /// The module's HTTP transport ("[http] transport"), and where its client lives.
    const char* transport = "curl";
    bool onApplicationThread = false;
};

void PrintTo(const StopMethod& method, std::ostream* os)
{
    *os << method.name;
}

std::string stopName(const ::testing::TestParamInfo<StopMethod>& info)
{
    return info.param.name;
}

const StopMethod kStopMethods[] = {
    { "bare_client_closes_mid_answer", StopMethod::BareClientCloses },
    { "module_time_out_drops_the_reply", StopMethod::ModuleTimeOut, 2, "curl", true },
    { "module_dismissal_plain_stream_curl", StopMethod::ModuleDismissal, 1, "curl" },
    { "module_dismissal_plain_stream_qt", StopMethod::ModuleDismissal, 1, "qt" },
    { "module_dismissal_fixedkey_stream_curl", StopMethod::ModuleDismissal, 2, "curl" },
    { "module_dismissal_fixedkey_stream_qt", StopMethod::ModuleDismissal, 2, "qt" },
    { "module_dismissal_v5_stream_curl", StopMethod::ModuleDismissal, 4, "curl" },
    { "module_dismissal_v5_stream_qt", StopMethod::ModuleDismissal, 4, "qt" },
    { "module_dismissal_on_the_application_thread", StopMethod::ModuleDismissal, 2, "curl", true },
};

} // namespace

class UpstreamStop : public UpstreamEndToEnd, public ::testing::WithParamInterface<StopMethod>
{
protected:
    void SetUp() override
    {
        UpstreamEndToEnd::SetUp();
        ZoHostProfile::instance().setValue(
            QStringLiteral("http/transport"), QLatin1String(GetParam().transport));
    }
    void TearDown() override
    {
        ZoHostProfile::instance().setValue(QStringLiteral("http/transport"), QVariant());
        UpstreamEndToEnd::TearDown();
    }

    std::unique_ptr<TurnStopper> makeStopper()
    {
        const StopMethod& method = GetParam();
        const Road& road = kRoads[method.road];
        switch (method.kind) {
        case StopMethod::BareClientCloses:
            return std::make_unique<BareClientStopper>();
        case StopMethod::ModuleTimeOut:
            return std::make_unique<ModuleTimeOutStopper>(
                [this, &road](Turn& turn, QJsonObject data) {
                    ask(turn, road, std::move(data), 1500, GetParam().onApplicationThread);
                });
        case StopMethod::ModuleDismissal:
            break;
        }
        return std::make_unique<ModuleDismissalStopper>(
            [this, &road](QJsonObject data, std::function<bool(QJsonValue, bool)> callback) {
                askWith(road, std::move(data), 20000, GetParam().onApplicationThread,
                    std::move(callback));
            });
    }
};

TEST_P(UpstreamStop, ClosesTheUpstreamAndLeavesTheTurnOutOfTheHistory)
{
    const QString conversation = QStringLiteral("stop-") + QLatin1String(GetParam().name);
    const auto before = counters();
    const int closedBefore = upstream->peerClosed();
    const std::size_t requestsBefore = upstream->requests().size();
    auto stopper = makeStopper();
    upstream->expect(stopper->script());
    stopper->start(QStringLiteral("Tell me a long story."), conversation);
    ASSERT_TRUE(waitFor([&] { return stopper->stopNow(); }, 30000));
    const Clock::time_point letGo = stopper->stop();
    ASSERT_TRUE(waitFor([&] { return upstream->peerClosed() == closedBefore + 1; }, 20000))
        << "the service must close the upstream request once its client is gone";
    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
        upstream->lastPeerClosedAt() - letGo);
    std::cout << "[" << GetParam().name << "] client let go -> upstream connection closed: "
              << static_cast<double>(latency.count()) / 1000.0 << " ms" << std::endl;
    EXPECT_TRUE(waitFor([&] { return counters().cancelled == before.cancelled + 1; }, 10000));
    EXPECT_EQ(counters().failed, before.failed);
    // Whatever was still on its way to the caller has had its turn.
    home.run([] {});
    zoai::test::spin(50);
    home.run([] {});
    stopper->checkTheClient();

    // The next turn of the conversation is asked without the stopped one.
    upstream->expect(UpstreamScript::answer({ "Once there was a fox." }));
    Turn next;
    ask(next, kRoads[2],
        { { QStringLiteral("question"), QStringLiteral("A short one, then.") },
            { QStringLiteral("chat_sess_id"), conversation } });
    ASSERT_TRUE(waitFor([&] { return next.done(); }, 30000));
    EXPECT_EQ(joinedContent(next), QStringLiteral("Once there was a fox."));
    ASSERT_TRUE(waitFor([&] { return upstream->requests().size() >= requestsBefore + 2; }));
    const QJsonArray sent
        = upstream->requests()[requestsBefore + 1].body.value(QStringLiteral("messages")).toArray();
    const QJsonArray expected {
        QJsonObject { { QStringLiteral("role"), QStringLiteral("system") },
            { QStringLiteral("content"), QLatin1String(kSystemPrompt) } },
        QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), QStringLiteral("A short one, then.") } },
    };
    EXPECT_EQ(sent, expected) << QJsonDocument(sent).toJson().constData();
}

INSTANTIATE_TEST_SUITE_P(Stops, UpstreamStop, ::testing::ValuesIn(kStopMethods), stopName);

class UpstreamDismissal : public UpstreamEndToEnd, public ::testing::WithParamInterface<Road>
{
};

TEST_P(UpstreamDismissal, ATurnThatRunsOnAfterItsDismissalStaysOutOfTheHistory)
{
    // The caller dismisses the first answer after its first section and asks again at once.
    // The service may not hear of it (the long connection has no way to say so) and the model
    // finishes the first answer after the second: the history holds the second alone, never
    // the two in the wrong order.
    const Road& road = GetParam();
    const QString conversation = QStringLiteral("dismissed-") + QLatin1String(road.name);
    const auto before = counters();
    const std::size_t requestsBefore = upstream->requests().size();
    upstream->expect(UpstreamScript::answer({ "The first", " answer", " is slow." }, 300));
    upstream->expect(UpstreamScript::answer({ "The second is quick." }));
    upstream->expect(UpstreamScript::answer({ "Third." }));

    Turn first;
    ask(first, road,
        { { QStringLiteral("question"), QStringLiteral("First question") },
            { QStringLiteral("chat_sess_id"), conversation } },
        20000, false, 1);
    ASSERT_TRUE(waitFor([&] { return first.count() >= 1; }, 30000));
    Turn second;
    ask(second, road,
        { { QStringLiteral("question"), QStringLiteral("Second question") },
            { QStringLiteral("chat_sess_id"), conversation } });
    ASSERT_TRUE(waitFor([&] { return second.done(); }, 30000));
    // The first turn has ended at the service, one way or the other.
    ASSERT_TRUE(waitFor(
        [&] {
            const auto now = counters();
            return now.finished + now.cancelled >= before.finished + before.cancelled + 2;
        },
        30000));
    EXPECT_EQ(first.count(), 1) << "nothing reaches a caller after its dismissal";

    Turn third;
    ask(third, road,
        { { QStringLiteral("question"), QStringLiteral("Third question") },
            { QStringLiteral("chat_sess_id"), conversation } });
    ASSERT_TRUE(waitFor([&] { return third.done(); }, 30000));
    ASSERT_TRUE(waitFor([&] { return upstream->requests().size() >= requestsBefore + 3; }));
    const QJsonArray sent
        = upstream->requests()[requestsBefore + 2].body.value(QStringLiteral("messages")).toArray();
    QStringList roles;
    for (const QJsonValue& message : sent)
        roles << message.toObject().value(QStringLiteral("role")).toString() + QStringLiteral(": ")
                + message.toObject().value(QStringLiteral("content")).toString();
    EXPECT_EQ(roles,
        (QStringList { QStringLiteral("system: ") + QLatin1String(kSystemPrompt),
            QStringLiteral("user: Second question"),
            QStringLiteral("assistant: The second is quick."),
            QStringLiteral("user: Third question") }));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, UpstreamDismissal, ::testing::Values(kRoads[0], kRoads[2]), roadName);

namespace {

/// A model with a 4096-token context, and how densely its tokenizer packs text: about 4 bytes a
/// token for English prose, about 2 for code or languages with larger characters.
struct Density
{
    const char* name;
    double bytesPerToken;
};

const Density kDensities[] = { { "prose", 4.0 }, { "dense_text", 2.0 } };

} // namespace

class UpstreamLongConversation : public UpstreamEndToEnd,
                                 public ::testing::WithParamInterface<std::tuple<Density, Road>>
{
};

TEST_P(UpstreamLongConversation, TwentyTurnsWithAFourThousandTokenContextAllGetAnswers)
{
    const auto& [density, road] = GetParam();
    constexpr int kTurns = 24;
    constexpr int kContextTokens = 4096;
    const QString conversation = QStringLiteral("long-")
        + QString::fromStdString(caseOnRoadName<Density>({ GetParam(), 0 }));
    const std::size_t requestsBefore = upstream->requests().size();
    const int refusalsBefore = upstream->contextRefusals();
    upstream->setContextLimit(kContextTokens, density.bytesPerToken,
        R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})");

    // Answers of about 1000 bytes in ten pieces: a few of them fill the context.
    const auto answerOf = [](int turn) {
        std::vector<std::string> pieces;
        pieces.reserve(10);
        for (int piece = 0; piece < 10; ++piece)
            pieces.push_back("Turn " + std::to_string(turn) + ", part " + std::to_string(piece)
                + ": " + std::string(80, static_cast<char>('a' + turn % 26)) + ". ");
        return pieces;
    };
    int answered = 0;
    for (int i = 1; i <= kTurns; ++i) {
        SCOPED_TRACE(i);
        const auto pieces = answerOf(i);
        upstream->expect(UpstreamScript::answer(pieces));
        Turn turn;
        ask(turn, road,
            { { QStringLiteral("question"),
                  QStringLiteral("Question %1: and what comes after that?").arg(i) },
                { QStringLiteral("chat_sess_id"), conversation } });
        ASSERT_TRUE(waitFor([&] { return turn.done(); }, 30000));
        const QJsonObject last = turn.data(turn.count() - 1);
        ASSERT_EQ(last.value(QStringLiteral("code")).toInt(0), 0)
            << QJsonDocument(last).toJson().constData();
        std::string whole;
        for (const std::string& piece : pieces)
            whole += piece;
        EXPECT_EQ(joinedContent(turn).toStdString(), whole);
        ++answered;
    }
    upstream->setContextLimit(0, 4, {});

    // What each answered request carried: the latest turns in order, the oldest dropped first.
    const auto requests = upstream->requests();
    int maxTokens = 0;
    int maxTurns = 0;
    int answeredTurn = 0;
    for (std::size_t r = requestsBefore; r < requests.size(); ++r) {
        const int tokens = ScriptedUpstream::promptTokens(requests[r], density.bytesPerToken);
        if (tokens > kContextTokens)
            continue; // refused; the retry follows
        ++answeredTurn;
        maxTokens = std::max(maxTokens, tokens);
        const QJsonArray sent = requests[r].body.value(QStringLiteral("messages")).toArray();
        const int earlier = (sent.size() - 2) / 2;
        maxTurns = std::max(maxTurns, earlier);
        for (int k = 0; k < earlier; ++k) {
            const int asked = answeredTurn - earlier + k;
            EXPECT_EQ(sent[1 + 2 * k].toObject().value(QStringLiteral("content")).toString(),
                QStringLiteral("Question %1: and what comes after that?").arg(asked))
                << "request " << r;
        }
        EXPECT_EQ(sent.last().toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("Question %1: and what comes after that?").arg(answeredTurn));
    }
    EXPECT_EQ(answeredTurn, kTurns);
    const int refusals = upstream->contextRefusals() - refusalsBefore;
    std::cout << "[" << caseOnRoadName<Density>({ GetParam(), 0 }) << "] " << answered << " of "
              << kTurns << " turns answered; " << refusals
              << " refused as too long and asked again shorter; largest prompt " << maxTokens
              << " of " << kContextTokens << " tokens; up to " << maxTurns << " earlier turns sent"
              << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Conversations, UpstreamLongConversation,
    ::testing::Combine(::testing::ValuesIn(kDensities), ::testing::ValuesIn(kCaseRoads)),
    caseOnRoadName<Density>);
