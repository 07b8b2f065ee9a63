// The request entry: parameters, validation, the two roads, the immediate errors, bad input.
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtNetwork/QNetworkCookie>
#include <stdexcept>

using namespace enginetest;

namespace {

// The engine talks to a FakeNetwork, which keeps every HTTP request it is handed, and to no agent
// until a test gives it one.
class RequestEntry : public HostFixture
{
protected:
    // Declared before engine, so it is destroyed after it: the engine may hold a pointer to the
    // agent for its whole life.
    FakePushAgent agent;
    // Filled in by the transports through the address given to them in SetUp. The fixture does not
    // own it.
    FakeNetwork* network = nullptr;
    // A plain pointer into an object the engine owns, kept so that giveAgent can change it later.
    // It is valid as long as engine lives.
    TestTransports* transports = nullptr;
    std::unique_ptr<ZoAiChatClientImpl> engine;
    Recorder recorder;

    // The host fixture goes first, so that the engine is built on a prepared host.
    void SetUp() override
    {
        HostFixture::SetUp();
        auto made = std::make_unique<TestTransports>();
        made->made = &network;
        // Must be read before the move below, which leaves made empty.
        transports = made.get();
        engine = std::make_unique<ZoAiChatClientImpl>(nullptr, std::move(made));
    }

    /// From now on the engine has an agent, not connected: long-connection requests wait in the
    /// send buffer.
    void giveAgent() { transports->agent = &agent; }
    // Needs network to be set already. The result refers to the live list, so it also shows
    // requests made after the call.
    const std::vector<FakeNetwork::Call>& handedToHttp() const { return network->calls; }
    // An absent header reads as empty here, so tests that a header is missing ask hasRawHeader
    // instead.
    static QByteArray header(const FakeNetwork::Call& call, const char* name)
    {
        return call.request.rawHeader(name);
    }

    // Parameters for the HTTP road under the fixed id "h1", which the tests use to find the
    // record. No timeout_ms is given, so the default applies, and the method keeps its case so
    // that tests can pass "POST".
    static QJsonObject http(const char* method, const char* path)
    {
        return QJsonObject { { QStringLiteral("use_http"), true },
            { QStringLiteral("api_method"), QString::fromUtf8(method) },
            { QStringLiteral("api_path"), QString::fromUtf8(path) },
            { QStringLiteral("request_id"), QStringLiteral("h1") } };
    }
};

struct MethodCase
{
    const char* name;
    const char* method;
    const char* path;
    // True when the request must reach the network, false when it must be turned away with error
    // 60005.
    bool accepted;
};

class HttpValidation : public RequestEntry, public ::testing::WithParamInterface<MethodCase>
{
};

TEST_P(HttpValidation, MethodAndPathDecide)
{
    const MethodCase& c = GetParam();
    // No agent has been given: the HTTP road works without one, while a long-connection request
    // would be answered with 401.
    engine->request("ev", "ask", http(c.method, c.path), QJsonObject(), recorder.callback());
    if (c.accepted) {
        EXPECT_TRUE(recorder.calls.empty());
        ASSERT_EQ(handedToHttp().size(), 1u);
        // The method is accepted whatever its case, so the expected operation is worked out from
        // the lowered text: "POST" and "post" both give PostOperation.
        EXPECT_EQ(handedToHttp()[0].operation,
            QString::fromUtf8(c.method).toLower() == QLatin1String("post")
                ? QNetworkAccessManager::PostOperation
                : QNetworkAccessManager::GetOperation);
        // The record keeps the lowered spelling, so "POST" is stored as "post".
        EXPECT_EQ(recordOf(*engine, QStringLiteral("h1")).apiMethod,
            QString::fromUtf8(c.method).toLower());
    } else {
        // The answer must be there as soon as request returns, since no event loop has run in
        // between.
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0].result,
            QJsonValue(errorResult(60005, "use HTTP but method or path is invalid")));
        EXPECT_TRUE(recorder.calls[0].finished);
        EXPECT_TRUE(handedToHttp().empty());
        // A refused request leaves no record behind, so no time-out can answer it a second time.
        EXPECT_TRUE(engine->requestIds().isEmpty());
        EXPECT_TRUE(
            logged(warning(QStringLiteral("ZoAiChatClientImpl::request invalid HTTP request"))));
    }
}

// Case is forgiven but spaces are not: "POST" passes, " post" is refused. "PUT" is a real HTTP
// method, yet just post and get are accepted.
INSTANTIATE_TEST_SUITE_P(Engine, HttpValidation,
    ::testing::Values(MethodCase { "post", "post", "/v1/chat", true },
        MethodCase { "get", "get", "/v1/cfg", true },
        MethodCase { "capital_post", "POST", "/v1/chat", true },
        MethodCase { "put", "PUT", "/v1/chat", false },
        MethodCase { "empty_method", "", "/v1/chat", false },
        MethodCase { "empty_path", "post", "", false },
        MethodCase { "post_with_spaces", " post", "/v1/chat", false }),
    [](const ::testing::TestParamInfo<MethodCase>& row) { return std::string(row.param.name); });

TEST_F(RequestEntry, NoAgentAnswersAtOnce)
{
    engine->request("ev", "ask",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("n1") },
            { QStringLiteral("component"), QStringLiteral("writer") } },
        QJsonObject(), recorder.callback());
    // The final result comes from within request itself, without waiting for the time-out.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].result,
        QJsonValue(errorResult(401, "The user is not connected to the server")));
    EXPECT_TRUE(recorder.calls[0].finished);
    EXPECT_TRUE(engine->requestIds().isEmpty());
    // Nothing waits in the send buffer: an agent that connects now is handed nothing.
    giveAgent();
    agent.connectNow();
    // Asks for a flush outright, so an envelope left in the buffer would show up in agent.sent.
    engine->trySendBuffer();
    EXPECT_TRUE(agent.sent.empty());
    EXPECT_TRUE(logged(warning(QStringLiteral("ZoAiChatClientImpl::request agent is nullptr"))));
    // The component is remembered although the request itself was refused.
    EXPECT_EQ(engine->currentComponent(), QStringLiteral("writer"));
}

TEST_F(RequestEntry, LongConnectionRequestReachesTheSendBufferSigned)
{
    // With an agent that is not connected the request is registered and buffered; without one it
    // would end with 401 at once.
    giveAgent();
    engine->request("chat_ev", "ask",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("l1") },
            { QStringLiteral("component"), QStringLiteral("writer") },
            { QStringLiteral("timeout_ms"), 9000 } },
        QJsonObject { { QStringLiteral("q"), QStringLiteral("hi") } }, recorder.callback());
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(agent.sent.empty());

    ASSERT_TRUE(registered(*engine, QStringLiteral("l1")));
    const ZoAiChat::StreamInfo& record = recordOf(*engine, QStringLiteral("l1"));
    EXPECT_EQ(record.requestId, QStringLiteral("l1"));
    EXPECT_EQ(record.action, QStringLiteral("ask"));
    EXPECT_EQ(record.component, QStringLiteral("writer"));
    // This and the next two lines are the starting values of a record that has been neither sent
    // nor answered.
    EXPECT_EQ(record.transportState, 0u);
    EXPECT_EQ(record.nextIndex, 1u);
    EXPECT_EQ(record.lastIndex, 0xFFFFFFFFu);
    // Taken from timeout_ms; compare the 150000 of a request that names none.
    EXPECT_EQ(record.timer->interval(), 9000);
    EXPECT_TRUE(handedToHttp().empty());
    // The last bracket joins method and path with a space, so a request with neither shows "[ ]".
    EXPECT_TRUE(logged(
        info(QStringLiteral("ZoAiChatClientImpl::request request_id: [l1] event_type: [chat_ev] "
                            "action: [ask] component: [writer] "
                            "timeout_ms: [9000] use_http: [0] http_api: [ ]"))));

    // What waited in the send buffer is what the connection is handed once it is up.
    agent.reportStatus(5);
    // The status report alone empties the buffer; the test does not call trySendBuffer.
    ASSERT_EQ(agent.sent.size(), 1u);
    const ZoAiChat::RequestInfo& sent = agent.sent[0].envelope;
    EXPECT_EQ(sent.requestId, QStringLiteral("l1"));
    // On this road action and data travel together in one object, whereas the HTTP road sends the
    // data alone.
    EXPECT_EQ(sent.body, QByteArray(R"({"action":"ask","data":{"q":"hi"}})"));
    EXPECT_FALSE(sent.useHttp);
    // Signing has added these headers to the envelope; none of them was among the parameters.
    EXPECT_EQ(sent.header.count("signature"), 1u);
    EXPECT_EQ(sent.header.count("content_md5"), 1u);
    EXPECT_EQ(sent.header.count("access_id"), 1u);
    EXPECT_EQ(sent.header.at("request_id"), "l1"); // envelope names on this road
}

TEST_F(RequestEntry, HttpRequestIsHandedOverWithHttpNamesAndTheDataAsBody)
{
    QJsonObject params = http("POST", "/v1/chat");
    params.insert(QStringLiteral("component"), QStringLiteral("writer"));
    giveAgent();
    // The keys go in as q, n but are expected as n, q, because QJsonObject keeps its keys sorted.
    engine->request("ev", "ask", params,
        QJsonObject { { QStringLiteral("q"), QStringLiteral("hi") }, { QStringLiteral("n"), 1 } },
        recorder.callback());
    ASSERT_EQ(handedToHttp().size(), 1u);
    const FakeNetwork::Call& r = handedToHttp()[0];
    // Encrypted with the deployment's fixed key, as payload encryption applies here.
    EXPECT_EQ(decryptedBody(r.body), QByteArray(R"({"n":1,"q":"hi"})"));
    // The envelope name must be gone, not merely joined by its HTTP counterpart checked below.
    EXPECT_FALSE(r.request.hasRawHeader("request_id"));
    EXPECT_EQ(header(r, "X-Client-Request-ID"), "h1");
    EXPECT_EQ(header(r, "X-Component"), "writer");
    EXPECT_FALSE(r.request.hasRawHeader("signature")); // HTTP is signed on its own road
    EXPECT_EQ(r.operation, QNetworkAccessManager::PostOperation);
    EXPECT_EQ(r.request.url().path(), QStringLiteral("/v1/chat"));
    ASSERT_TRUE(registered(*engine, QStringLiteral("h1")));
    const ZoAiChat::StreamInfo& record = recordOf(*engine, QStringLiteral("h1"));
    EXPECT_TRUE(record.useHttp);
    EXPECT_EQ(record.apiPath, QStringLiteral("/v1/chat"));
    EXPECT_EQ(record.apiMethod, QStringLiteral("post"));
    EXPECT_FALSE(record.enableV5);
    EXPECT_FALSE(record.privatization);
    // The default of 150000 ms, two and a half minutes, as http() sets no timeout_ms.
    EXPECT_EQ(record.timer->interval(), 150000);
    // Nothing went to the long connection.
    agent.reportStatus(5);
    // The agent was given beforehand so that this check means something: a wrongly buffered
    // envelope would have been handed to it by the status report.
    EXPECT_TRUE(agent.sent.empty());
    EXPECT_TRUE(logged(
        info(QStringLiteral("ZoAiChatClientImpl::request request_id: [h1] event_type: [ev] action: "
                            "[ask] component: [writer] "
                            "timeout_ms: [150000] use_http: [1] http_api: [post /v1/chat]"))));
}

TEST_F(RequestEntry, HttpDataThatIsNotAnObjectIsSentAsAnEmptyObject)
{
    // A POST: a GET carries no body on the wire.
    engine->request("ev", "ask", http("post", "/x"), QJsonArray { 1, 2 }, recorder.callback());
    // The array is neither refused nor passed on: the request still goes out, with {} in its
    // place.
    ASSERT_EQ(handedToHttp().size(), 1u);
    EXPECT_EQ(decryptedBody(handedToHttp()[0].body), QByteArray("{}"));
}

// Two switches with separate effects. enable_v5 goes with other header names, such as
// X-Client-Version for X-Client-Ver, and with no signature; privatization leaves the body
// unencrypted, which is why it is compared here without decryptedBody.
TEST_F(RequestEntry, EnableV5AndPrivatization)
{
    QJsonObject params = http("post", "/v5/chat");
    params.insert(QStringLiteral("enable_v5"), true);
    params.insert(QStringLiteral("privatization"), true);
    params.insert(QStringLiteral("component"), QStringLiteral("writer"));
    engine->request("ev", "ask", params, QJsonObject(), recorder.callback());
    ASSERT_EQ(handedToHttp().size(), 1u);
    const FakeNetwork::Call& r = handedToHttp()[0];
    EXPECT_FALSE(r.request.hasRawHeader("X-Client-Ver"));
    EXPECT_TRUE(r.request.hasRawHeader("X-Client-Version"));
    // Without enable_v5 the same component travels as X-Component.
    EXPECT_EQ(header(r, "X-Client-Component"), "writer");
    EXPECT_EQ(header(r, "X-Client-Product"), "QEL");
    // Private: the body as it is, and enableV5: no signature.
    EXPECT_EQ(r.body, QByteArray("{}"));
    EXPECT_FALSE(r.request.hasRawHeader("Authorization"));
    EXPECT_TRUE(recordOf(*engine, QStringLiteral("h1")).enableV5);
    EXPECT_TRUE(recordOf(*engine, QStringLiteral("h1")).privatization);
}

TEST_F(RequestEntry, ReusedRequestIdReplacesTheRequestInFlight)
{
    // The agent keeps the first request waiting in the buffer. Without one it would already have
    // its 401, and there would be nothing to replace.
    giveAgent();
    // A recorder of its own, so that results meant for the first request cannot be mistaken for
    // those of the second.
    Recorder first;
    engine->request("ev", "a1",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("same") } }, QJsonObject(),
        first.callback());
    engine->request("ev", "a2",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("same") } }, QJsonObject(),
        recorder.callback());
    // The first request has its final result at once; only the second one's envelope waits.
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(first.calls[0].finished);
    EXPECT_EQ(first.calls[0].result.toObject(),
        errorResult(60011, "request replaced by a newer request with the same request_id"));
    EXPECT_TRUE(logged(warning(QStringLiteral(
        "ZoAiChatClientImpl::registerRequest request_id: [same] replaced while in flight"))));
    EXPECT_EQ(engine->requestIds().size(), 1);
    EXPECT_EQ(recordOf(*engine, QStringLiteral("same")).action, QStringLiteral("a2"));
    agent.reportStatus(5);
    ASSERT_EQ(agent.sent.size(), 1u);
    // The replaced envelope has left the buffer too: one is handed over, and it is the newer one.
    EXPECT_EQ(agent.sent[0].envelope.action, QStringLiteral("a2"));
    // A final section under the shared id must reach the second callback alone; the first keeps
    // the single result it got when it was replaced.
    engine->addResultSection(QStringLiteral("same"), 1, QJsonObject(), true, 1);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(recorder.calls.size(), 1u);
}

// A copy the key manager releases is its record's only when it carries the record's registration:
// one of an earlier request under the same id is neither sent nor failed under the newer record.
TEST_F(RequestEntry, ReleasedCopyOfAnEarlierRequestUnderTheIdIsDropped)
{
    engine->request("ev", "ask", http("post", "/v1/chat"), QJsonObject(), recorder.callback());
    ASSERT_EQ(handedToHttp().size(), 1u);
    ZoAiChat::RequestInfo current;
    current.requestId = QStringLiteral("h1");
    current.apiPath = QStringLiteral("/v1/chat");
    current.apiMethod = QStringLiteral("post");
    current.registration = recordOf(*engine, current.requestId).registration;
    ZoAiChat::RequestInfo earlier = current;
    earlier.apiPath = QStringLiteral("/earlier");
    earlier.registration = current.registration - 1;

    engine->onDealPendingRequest({ earlier }, QString(), true);
    engine->onDealPendingRequest({ earlier }, QStringLiteral("no key"), false);
    EXPECT_EQ(handedToHttp().size(), 1u);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_TRUE(registered(*engine, current.requestId));
    EXPECT_TRUE(
        logged(warning(QStringLiteral("ZoAiChatClientImpl::onDealPendingRequest "
                                      "request_id: [h1] has ended, released copy dropped"))));

    engine->onDealPendingRequest({ current }, QStringLiteral("no key"), false);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].result.toObject(), errorResult(60008, "no key"));
}

// The login cookie rides along only where the deployment's base URL points; without a base the
// request goes nowhere real, and never with the session.
struct CookieRow
{
    const char* name;
    const char* aiDomain;
    const char* rootDomain;
    // False takes the domain manager away before the request, which leaves the engine without a
    // base URL.
    bool domainManager;
    bool carriesCookie;
};

class LoginCookieOnTheHttpRoad : public RequestEntry,
                                 public ::testing::WithParamInterface<CookieRow>
{
};

TEST_P(LoginCookieOnTheHttpRoad, OnlyWithABaseUrl)
{
    const CookieRow& c = GetParam();
    ZoHostProfile& profile = ZoHostProfile::instance();
    // The profile values must be in place before the request, because the cookie and the base URL
    // are settled while it is being sent.
    profile.setValue(QStringLiteral("features/intranet"), true);
    profile.setValue(QStringLiteral("domains/ai"), QString::fromUtf8(c.aiDomain));
    profile.setValue(QStringLiteral("domains/root"), QString::fromUtf8(c.rootDomain));
    profile.setValue(QStringLiteral("session/session_id"), QStringLiteral("sid-of-the-user"));
    if (!c.domainManager)
        ZoHostRuntime::removeDomainMgr();
    engine->request("ev", "ask", http("post", "/v1/chat"), QJsonObject(), recorder.callback());
    // Put back before the first assertion that can leave the test early. The services are shared
    // by the process, so a failure here would otherwise leave later tests without a domain
    // manager.
    ZoHostRuntime::installDefaultServices();
    ASSERT_EQ(handedToHttp().size(), 1u);
    const QList<QNetworkCookie> cookies = handedToHttp()[0]
                                              .request.header(QNetworkRequest::CookieHeader)
                                              .value<QList<QNetworkCookie>>();
    // A missing cookie header converts to an empty list, so one comparison covers both kinds of
    // row.
    EXPECT_EQ(!cookies.isEmpty(), c.carriesCookie);
    if (c.carriesCookie) {
        EXPECT_EQ(cookies.first().name(), "qel_sid");
        EXPECT_EQ(cookies.first().value(), "sid-of-the-user");
    } else {
        // Going without the cookie is not an error: the request was still handed over, and the log
        // tells why the session was left out.
        EXPECT_TRUE(logged(
            warning(QStringLiteral("ZoAiChatClientImpl::sendHttpReqeust request_id: [h1] no base "
                                   "url, sent without login cookie"))));
    }
}

// The last row sets an AI domain and still expects no cookie: the profile value counts for nothing
// once the manager that serves it is gone.
INSTANTIATE_TEST_SUITE_P(Engine, LoginCookieOnTheHttpRoad,
    ::testing::Values(CookieRow { "ai_domain", "https://ai.example.test", "", true, true },
        CookieRow { "ai_domain_with_path", "https://ai.example.test/gateway/", "", true, true },
        CookieRow { "root_domain", "", "https://root.example.test", true, true },
        CookieRow { "no_domains", "https://ai.example.test", "", false, false }),
    [](const ::testing::TestParamInfo<CookieRow>& row) { return std::string(row.param.name); });

struct PathCase
{
    const char* name;
    bool intranet;
    const char* action;
    const char* path;
    // A QJsonValue rather than an object, so that a row can pass data that cannot hold a session
    // id.
    QJsonValue data;
    const char* expected;
};

class ApiPath : public HostFixture, public ::testing::WithParamInterface<PathCase>
{
};

// resolveApiPath is static and reads the intranet switch from the profile, so the host fixture is
// enough and no engine is built.
TEST_P(ApiPath, Resolves)
{
    const PathCase& c = GetParam();
    ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), c.intranet);
    EXPECT_EQ(
        ZoAiChatClientImpl::resolveApiPath(c.action,
            QJsonObject { { QStringLiteral("api_path"), QString::fromUtf8(c.path) } }, c.data),
        QString::fromUtf8(c.expected));
}

const QJsonObject kSession { { QStringLiteral("chat_sess_id"), QStringLiteral("s1") } };

// The id is filled in when intranet is on and the action is exactly close_session; otherwise the
// path stays as given, marker included. Filling takes the lowest marker, as QString::arg does:
// a/%2/%3 becomes a/s1/%3. Data without chat_sess_id fills in an empty text, so a/%1 becomes a/.
INSTANTIATE_TEST_SUITE_P(Engine, ApiPath,
    ::testing::Values(
        PathCase { "intranet_close", true, "close_session", "a/%1/close", kSession, "a/s1/close" },
        PathCase {
            "outside_intranet", false, "close_session", "a/%1/close", kSession, "a/%1/close" },
        PathCase { "other_action", true, "chat", "a/%1/close", kSession, "a/%1/close" },
        PathCase {
            "case_sensitive_action", true, "Close_Session", "a/%1/close", kSession, "a/%1/close" },
        PathCase { "lowest_marker", true, "close_session", "a/%2/%3", kSession, "a/s1/%3" },
        PathCase { "no_session_id", true, "close_session", "a/%1", QJsonArray(), "a/" },
        PathCase { "no_marker", true, "close_session", "a/b", kSession, "a/b" }),
    [](const ::testing::TestParamInfo<PathCase>& row) { return std::string(row.param.name); });

// Whatever the caller hands in, the entry answers or registers; it never crashes or throws.
struct BadInputCase
{
    const char* name;
    // Byte arrays rather than plain pointers, so that rows can hold the 8 MiB text and the broken
    // UTF-8. The test passes constData(), which ends at the first zero byte.
    QByteArray eventType;
    QByteArray action;
    QJsonValue params;
    QJsonValue data;
};

class BadInput : public RequestEntry, public ::testing::WithParamInterface<BadInputCase>
{
};

TEST_P(BadInput, EndsWithExactlyOneFinalResult)
{
    const BadInputCase& c = GetParam();
    // With an agent present, long-connection rows are registered and must be ended by a time-out
    // instead of getting an immediate 401.
    giveAgent();
    EXPECT_NO_THROW(engine->request(
        c.eventType.constData(), c.action.constData(), c.params, c.data, recorder.callback()));
    // Requests whose time-out could not be read wait the default; end them now.
    const bool registered = !engine->requestIds().isEmpty();
    // Lets time-outs of 0 ms fire. Whether the request was registered had to be noted before this,
    // because a request that has timed out is no longer listed.
    zoai::test::spin(5);
    // Calls the time-out handler directly for what is left, instead of waiting 150 seconds for the
    // default.
    for (const QString& id : engine->requestIds())
        engine->onRequestTimeout(id);
    // Catches both faults at once: a request that is never answered and one that is answered
    // twice.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(recorder.calls[0].finished);
    // Acceptance, and completion unless it was turned away at once.
    EXPECT_EQ(events(QStringLiteral("copilot_sdkreceive")).size(), registered ? 2 : 1);
}

// 8 << 20 is 8,388,608 bytes. The row uses it for event type, action, component and data together.
const QByteArray kHuge(8 << 20, 'x');
// The length is given explicitly and must match the bytes: seven, counting the plain bracket.
const QByteArray kNotUtf8("\xff\xfe\xc3(\xed\xa0\x80", 7);

// In "mistyped_members" timeout_ms is the text "0", not the number, so it does not count as a zero
// time-out and the request waits the default. The rows with a numeric 0 are there to end by their
// own timer.
INSTANTIATE_TEST_SUITE_P(Engine, BadInput,
    ::testing::Values(BadInputCase { "params_array", "ev", "a", QJsonArray { 1 }, QJsonValue() },
        BadInputCase { "params_string", "ev", "a", QStringLiteral("use_http"), QJsonValue() },
        BadInputCase { "params_null", "ev", "a", QJsonValue(), QJsonValue() },
        BadInputCase { "mistyped_members", "ev", "a",
            QJsonObject { { QStringLiteral("use_http"), QStringLiteral("yes") },
                { QStringLiteral("timeout_ms"), QStringLiteral("0") },
                { QStringLiteral("component"), QJsonArray() }, { QStringLiteral("request_id"), 7 },
                { QStringLiteral("api_header"), QStringLiteral("X-A: b") },
                { QStringLiteral("use_sse"), 1 },
                { QStringLiteral("enable_v5"), QStringLiteral("true") } },
            QJsonValue() },
        BadInputCase { "nested_api_header", "ev", "a",
            QJsonObject { { QStringLiteral("timeout_ms"), 0 },
                { QStringLiteral("api_header"),
                    QJsonObject { { QStringLiteral("deep"),
                                      QJsonObject { { QStringLiteral("deeper"),
                                          QJsonObject { { QStringLiteral("x"), 1 } } } } },
                        { QStringLiteral("X-Request-ID"),
                            QJsonArray { QStringLiteral("a") } } } } },
            QJsonObject() },
        BadInputCase { "huge_texts", kHuge, kHuge,
            QJsonObject { { QStringLiteral("timeout_ms"), 0 },
                { QStringLiteral("component"), QString::fromLatin1(kHuge) } },
            QJsonObject { { QStringLiteral("q"), QString::fromLatin1(kHuge) } } },
        BadInputCase { "not_utf8", kNotUtf8, kNotUtf8,
            QJsonObject { { QStringLiteral("timeout_ms"), 0 },
                { QStringLiteral("request_id"), QString::fromUtf8(kNotUtf8) } },
            QJsonValue(QString::fromUtf8(kNotUtf8)) },
        BadInputCase { "http_bad_types", "ev", "a",
            QJsonObject { { QStringLiteral("use_http"), true }, { QStringLiteral("api_path"), 5 },
                { QStringLiteral("api_method"), true }, { QStringLiteral("timeout_ms"), 0 } },
            QJsonValue() }),
    [](const ::testing::TestParamInfo<BadInputCase>& row) { return std::string(row.param.name); });

TEST_F(RequestEntry, NullTextsAreEmptyTexts)
{
    // No agent is given, so the request ends at once and the checks need no waiting.
    engine->request(nullptr, nullptr, QJsonObject(), QJsonObject(), recorder.callback());
    ASSERT_EQ(recorder.calls.size(), 1u);
    ASSERT_EQ(events(QStringLiteral("copilot_sdkreceive")).size(), 1);
    EXPECT_EQ(events(QStringLiteral("copilot_sdkreceive"))[0].fields[QStringLiteral("action")],
        QStringLiteral(""));
}

TEST_F(RequestEntry, EmptyCallbackIsNotCalled)
{
    // The first call takes the immediate error path, the second below the time-out path. Both end
    // in a result that has nobody to go to.
    EXPECT_NO_THROW(engine->request("ev", "a", QJsonObject(), QJsonObject(), {}));
    giveAgent();
    EXPECT_NO_THROW(engine->request(
        "ev", "a", QJsonObject { { QStringLiteral("timeout_ms"), 0 } }, QJsonObject(), {}));
    zoai::test::spin(20);
    // The record is gone, so the time-out did its work even though there was no callback to tell.
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

} // namespace

namespace {

// Without an agent the callback runs inside request, so an exception that was not caught there
// would come straight out to the caller.
TEST_F(RequestEntry, ThrowingCallbackOnAnImmediateErrorStaysInside)
{
    int calls = 0;
    EXPECT_NO_THROW(
        engine->request("ev", "a", QJsonObject(), QJsonObject(), [&](QJsonValue, bool) -> bool {
            ++calls;
            throw std::runtime_error("caller bug");
        }));
    EXPECT_EQ(calls, 1); // answered once, not a second time for the exception
    // One event for a request turned away at once: the exception must not add a completion event.
    EXPECT_EQ(events(QStringLiteral("copilot_sdkreceive")).size(), 1);
}

} // namespace

namespace {

// The long-connection road with the real agent: without a reachable push SDK the agent exists
// but is not connected, so the request waits in the send buffer until its time-out.
TEST_F(RequestEntry, RealAgentNotConnectedKeepsTheRequestBuffered)
{
    // Built without TestTransports, so this engine makes its own agent; the fixture's engine and
    // its fakes play no part here.
    ZoAiChatClientImpl real(nullptr);
    real.request("ev", "ask",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("real1") },
            { QStringLiteral("timeout_ms"), 50 } },
        QJsonObject(), recorder.callback());
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(recordOf(real, QStringLiteral("real1")).transportState, 0u); // waits, not handed over
    // The limit of 3000 ms is far above the 50 ms time-out, so a slow machine does not fail the
    // test, and the wait ends as soon as the result is in.
    ASSERT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 3000));
    ASSERT_EQ(recorder.calls.size(), 1u);
    // A request that times out while still in the buffer gets the same 401 as one made without an
    // agent, so callers see one error for "not connected".
    EXPECT_EQ(recorder.calls[0].result,
        QJsonValue(errorResult(401, "The user is not connected to the server")));
}

} // namespace
