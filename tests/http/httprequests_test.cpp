// How a request is built: the base URL by deployment and flags, the login cookie, the CSRF
// header, the proxy choice and its tag, and the fixed-key encrypted body with its signature.
#include "httptestsupport.h"
#include "security/aescipher.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpServer>

using namespace httptest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

// Each test starts with a responder that gives unencrypted data. That suits the private requests
// params makes by default. A request that expects encrypted data needs its own responder, or its
// answer ends as a decryption failure.
class HttpRequests : public HttpFixture
{
protected:
    // The base SetUp comes first because it empties the server's responder; a script installed
    // before it would be lost.
    void SetUp() override
    {
        HttpFixture::SetUp();
        server->responder = [](const ReceivedRequest&) {
            return ScriptedReply::json(200, R"({"code":0,"data":{"content":"ok"}})");
        };
    }

    /// Sends one request and returns what the server received (an empty request when none came).
    ReceivedRequest sendOne(const QJsonObject& p, Recorder& r)
    {
        // The count taken beforehand separates this request from earlier ones in the same test.
        // When one call causes several requests, such as a key fetch and then the chat, the last
        // to arrive is returned.
        const int before = server->requests.size();
        ask(r, p);
        // Waiting on the recorder instead of the server also covers requests that fail before they
        // reach it. A time-out marks the test failed but does not stop it, so r.calls may still be
        // empty afterwards.
        EXPECT_TRUE(waitFor([&] { return r.done(); }));
        return server->requests.size() > before ? server->requests.back() : ReceivedRequest();
    }
};

// One row of the base URL table. The name becomes both the test's suffix and part of the request
// id, so it must be unique and use only letters, digits and underscores.
struct BaseCase
{
    const char* name;
    bool intranet;
    bool enableV5;
    const char* path;
    /// Domains to override: "ai" and "root" values relative to the server ("-" leaves it, ""
    /// empties it).
    const char* ai;
    const char* root;
    // Path as the server sees it, without scheme, host or port, so a row does not depend on the
    // server's port. The base "/plain/" joined with "/api/v1/chat" must give "/plain/api/v1/chat",
    // with a single slash at the seam.
    const char* expectedTarget;
};

class BaseUrls : public HttpRequests, public ::testing::WithParamInterface<BaseCase>
{
};

} // namespace

// The base profile gives each domain a path prefix of its own, so the received target alone tells
// which domain the client picked.
TEST_P(BaseUrls, BaseAndPathAreConcatenated)
{
    const BaseCase& c = GetParam();
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("features/intranet"), c.intranet);
    // Wrapping in QByteArray compares the characters; comparing the bare pointer with a literal
    // would compare addresses. A row with "-" keeps the "/ai/" address from the base profile.
    if (QByteArray(c.ai) != "-")
        profile.setValue(QStringLiteral("domains/ai"),
            *c.ai ? QString(server->baseUrl() + QLatin1String(c.ai)) : QString());
    if (QByteArray(c.root) != "-")
        profile.setValue(QStringLiteral("domains/root"),
            *c.root ? QString(server->baseUrl() + QLatin1String(c.root)) : QString());
    Recorder r;
    // params makes the request private by default, so even the enableV5 rows go out without a key
    // fetch and the request returned is the one under test.
    const ReceivedRequest sent = sendOne(
        params(QStringLiteral("b-") + QLatin1String(c.name), QLatin1String(c.path), c.enableV5), r);
    EXPECT_EQ(sent.target, QByteArray(c.expectedTarget));
    // Only requests without enableV5 are signed.
    EXPECT_EQ(sent.hasHeader("Authorization"), !c.enableV5);
}

// In the intranet rows the configures path goes to the root domain, and the match is exact: one
// capital C sends the request to the "ai" domain instead. With "ai" emptied and root set to "/r",
// the base becomes root plus "/wevdesk", which gives "/r/wevdesk/api/v1/chat".
INSTANTIATE_TEST_SUITE_P(Table, BaseUrls,
    ::testing::Values(
        // The "AIServer" setting redirects enableV5 requests, and only outside intranet mode.
        BaseCase { "internet_v5_uses_ai_server", false, true, "/api/v5/chat", "-", "-",
            "/v5/api/v5/chat" },
        BaseCase { "internet_plain_uses_api_domain", false, false, "/api/v1/chat", "-", "-",
            "/plain/api/v1/chat" },
        BaseCase {
            "intranet_uses_ai_domain", true, false, "/api/v1/chat", "-", "-", "/ai/api/v1/chat" },
        BaseCase { "intranet_v5_ignores_ai_server", true, true, "/api/v5/chat", "-", "-",
            "/ai/api/v5/chat" },
        BaseCase { "intranet_configures_use_root", true, false,
            "/open/api/view/yundoc/v1/configures", "-", "-",
            "/root/open/api/view/yundoc/v1/configures" },
        BaseCase { "intranet_configures_v5_use_root", true, true,
            "/open/api/view/yundoc/v1/configures", "-", "-",
            "/root/open/api/view/yundoc/v1/configures" },
        BaseCase { "intranet_configures_case_differs", true, false,
            "/open/api/view/yundoc/v1/Configures", "-", "-",
            "/ai/open/api/view/yundoc/v1/Configures" },
        BaseCase { "intranet_without_ai_uses_root_wevdesk", true, false, "/api/v1/chat", "", "/r",
            "/r/wevdesk/api/v1/chat" }),
    [](const ::testing::TestParamInfo<BaseCase>& row) { return std::string(row.param.name); });

// The two headers come from different places: the login cookie from the session id, the CSRF token
// from the csrf entry inside the session's cookie string.
TEST_F(HttpRequests, IntranetCookieAndCsrfComeFromTheSession)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("features/intranet"), true);
    profile.setValue(QStringLiteral("zocmc/HeaderContainsCsrf"), true);
    profile.setValue(QStringLiteral("session/session_id"), QLatin1String(kSession));
    // The cookie string carries a qel_sid of its own with another value, so the check below shows
    // that the session id wins over it.
    profile.setValue(
        QStringLiteral("session/cookie"), QStringLiteral("csrf=tok-123; qel_sid=other"));
    Recorder r;
    const ReceivedRequest sent
        = sendOne(params(QStringLiteral("c1"), QStringLiteral("/api/v1/chat")), r);
    EXPECT_EQ(sent.header("Cookie"), QByteArray("qel_sid=") + kSession);
    EXPECT_EQ(sent.header("X-CSRFToken"), QByteArray("tok-123"));
    // Intranet mode without the encryption switch: the body travels as it is, signed.
    EXPECT_EQ(sent.body, QByteArray(R"({"question":"hi"})"));
    EXPECT_TRUE(sent.hasHeader("Authorization"));
}

// In intranet mode a missing session does not drop the Cookie header; it is sent with an empty
// value. Outside this mode a missing account leaves the header out altogether, as
// NoAccountMeansNoLoginCookie shows.
TEST_F(HttpRequests, IntranetWithoutSessionSendsAnEmptySessionCookie)
{
    ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), true);
    ZoHostRuntime::removeSession();
    Recorder r;
    const ReceivedRequest sent
        = sendOne(params(QStringLiteral("c2"), QStringLiteral("/api/v1/chat")), r);
    // The removal acts on the shared runtime, not on this fixture, so the services are put back as
    // soon as the request is over.
    ZoHostRuntime::installDefaultServices();
    EXPECT_EQ(sent.header("Cookie"), QByteArray("qel_sid="));
    EXPECT_FALSE(sent.hasHeader("X-CSRFToken"));
}

// The switch and a cookie with a token are both present here; intranet mode is the one condition
// left out, so it alone accounts for the missing header.
TEST_F(HttpRequests, NoCsrfHeaderOutsideIntranet)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("zocmc/HeaderContainsCsrf"), true);
    profile.setValue(QStringLiteral("session/cookie"), QStringLiteral("csrf=tok-123"));
    Recorder r;
    EXPECT_FALSE(sendOne(params(QStringLiteral("c3"), QStringLiteral("/api/v1/chat")), r)
                     .hasHeader("X-CSRFToken"));
}

// A missing account costs the request its cookie, not its answer: it is still sent and its result
// still delivered.
TEST_F(HttpRequests, NoAccountMeansNoLoginCookie)
{
    ZoHostRuntime::removeAccountSdk();
    Recorder r;
    const ReceivedRequest sent
        = sendOne(params(QStringLiteral("c4"), QStringLiteral("/api/v1/chat")), r);
    ZoHostRuntime::installDefaultServices();
    EXPECT_FALSE(sent.hasHeader("Cookie"));
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));
}

TEST_F(HttpRequests, WithoutBaseUrlNothingIsSentAndTheRequestFailsAtOnce)
{
    // Without a configured base the URL is the path alone, which goes nowhere; the network layer
    // fails it and the session stays home.
    ZoHostProfile::instance().setValue(QStringLiteral("domains/aiapichatserver"), QString());
    // Connections are compared, not requests, because the claim is that the client does not reach
    // the server at all.
    const int before = server->acceptedConnections;
    Recorder r;
    ask(r, params(QStringLiteral("c5"), QStringLiteral("/elsewhere")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    // The same code as for a proxy that cannot be reached: both count as transport failures.
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60006);
    EXPECT_EQ(server->acceptedConnections, before);
    EXPECT_TRUE(
        logContains(QStringLiteral("request_id: [c5] no base url, sent without login cookie")));
}

TEST_F(HttpRequests, FixedKeyBodyIsEncryptedSignedAndItsAnswerDecrypted)
{
    // The key is configured as Base64 and decodes to 32 bytes, while the IV is used as its 16
    // characters directly. Decoding the IV as well would give a different value and break both
    // directions.
    const QByteArray key = QByteArray::fromBase64(kAesKey);
    const QByteArray iv(kAesIv);
    // The lambda holds references to key and iv, so it may run only while this test's body is
    // active.
    server->responder = [&](const ReceivedRequest&) {
        const QByteArray plain = R"({"content":"secret answer"})";
        // Only the value of "data" is encrypted. The envelope with "code" stays readable JSON, and
        // "data" becomes a Base64 string instead of an object.
        const QByteArray data = aesCbcEncrypt(key, iv, plain, nullptr).toBase64();
        return ScriptedReply::json(200,
            compact({ { QStringLiteral("code"), 0 },
                { QStringLiteral("data"), QString::fromLatin1(data) } }));
    };
    Recorder r;
    // Not private, not enableV5, outside intranet mode: the deployment's fixed key applies.
    const ReceivedRequest sent
        = sendOne(params(QStringLiteral("k1"), QStringLiteral("/api/v1/chat"), false, false), r);
    bool ok = false;
    EXPECT_EQ(aesCbcDecrypt(key, iv, QByteArray::fromBase64(sent.body), &ok),
        QByteArray(R"({"question":"hi"})"));
    EXPECT_TRUE(ok);
    // The signature covers the text that was sent.
    EXPECT_EQ(sent.header("Content-MD5"),
        QCryptographicHash::hash(sent.body, QCryptographicHash::Md5).toHex().toBase64());
    // The fixed key belongs to the deployment and is not announced; this header appears on AESGCM
    // requests, whose key differs per request.
    EXPECT_FALSE(sent.hasHeader("X-Encryption-Algorithm"));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(),
        QStringLiteral("secret answer"));
    // The event reports the size of the text sent, not of the question. The 17 characters of JSON
    // fill two 16-byte blocks, and those 32 bytes become 44 characters in Base64. If the event
    // were missing, value(0) would give an empty one and the comparison would fail without a
    // crash.
    EXPECT_EQ(
        events(QStringLiteral("copilot_sdksend")).value(0).fields.value(QStringLiteral("size")),
        QString::number(sent.body.size()));
}

// A request sent with the fixed key expects "data" to be encrypted. Status 200 and code 0 do not
// save an answer with a plain object there: the caller gets an error whose text quotes the status
// and the raw body.
TEST_F(HttpRequests, AnswerWhoseDataIsNotEncryptedFailsDecryption)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{"content":"plain"}})");
    };
    Recorder r;
    sendOne(params(QStringLiteral("k2"), QStringLiteral("/api/v1/chat"), false, false), r);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60004);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("msg")).toString(),
        QStringLiteral(
            R"(err: [decrypt failure] status: [200] data: [{"code":0,"data":{"content":"plain"}}])"));
}

TEST_F(HttpRequests, SystemProxyIsChosenPerUrlAndTagged)
{
#ifdef _WIN32
    GTEST_SKIP() << "Qt takes the system proxy from WinHTTP's settings on Windows, not http_proxy";
#endif
    // A local port without a listener refuses the connection quickly, so the test does not have to
    // sit out the request's time-out.
    const quint16 port = closedPort();
    const QByteArray proxy = "http://127.0.0.1:" + QByteArray::number(port);
    qputenv("https_proxy", proxy);
    qputenv("http_proxy", proxy);
    Recorder r;
    sendOne(params(QStringLiteral("p1"), QStringLiteral("/api/v1/chat")), r);
    // Environment variables belong to the whole process; left set, they would send later requests
    // to the dead proxy as well.
    qunsetenv("https_proxy");
    qunsetenv("http_proxy");

    // The proxy is not there: the request fails at the transport.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60006);
    // On a string list, contains compares whole lines, so this pins the complete log line, whereas
    // logContains accepts a part of one. Type 3 is QNetworkProxy::HttpProxy.
    EXPECT_TRUE(logs().contains(QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::sendHttpReqeust globalProxy is disable, "
        "request_id: [p1, proxy: [type: 3, host: 127.0.0.1, port: %1]")
                                    .arg(port)));
    EXPECT_EQ(events(QStringLiteral("copilot_sdksend"))
                  .value(0)
                  .fields.value(QStringLiteral("proxy_type")),
        QStringLiteral("system"));

    // The next request picks again: no proxy now.
    Recorder again;
    // Sent through the same engine after the variables are gone. A choice remembered from the
    // first request would fail again; instead the answer arrives and the log shows type 2,
    // QNetworkProxy::NoProxy, without host or port.
    sendOne(params(QStringLiteral("p2"), QStringLiteral("/api/v1/chat")), again);
    EXPECT_EQ(
        again.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));
    EXPECT_TRUE(logContains(QStringLiteral("request_id: [p2, proxy: [type: 2, host: , port: 0]")));
}

// An "api_header" may send the request under another id (a tracing id here); the proxy chosen
// for it is still its own request's, in the log and in its send event.
TEST_F(HttpRequests, ProxyIsTaggedOnTheRequestWhateverIdItIsSentUnder)
{
#ifdef _WIN32
    GTEST_SKIP() << "Qt takes the system proxy from WinHTTP's settings on Windows, not http_proxy";
#endif
    qputenv("https_proxy", "http://127.0.0.1:" + QByteArray::number(closedPort()));
    QJsonObject p = params(QStringLiteral("p4"), QStringLiteral("/api/v1/chat"));
    // The header replaces the id on the wire only. A client that looked up the proxy by the sent
    // id would find "trace-p4" and miss the tag kept for "p4".
    p.insert(QStringLiteral("api_header"),
        QJsonObject { { QStringLiteral("X-Request-ID"), QStringLiteral("trace-p4") } });
    Recorder r;
    sendOne(p, r);
    qunsetenv("https_proxy");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(logContains(QStringLiteral("request_id: [p4, proxy: [type: 3, host: 127.0.0.1")));
    const ZoCapturedEvent sent = events(QStringLiteral("copilot_sdksend")).value(0);
    // The event keeps the caller's id, so it can still be matched with the result of request p4.
    EXPECT_EQ(sent.fields.value(QStringLiteral("request_id")), QStringLiteral("p4"));
    EXPECT_EQ(sent.fields.value(QStringLiteral("proxy_type")), QStringLiteral("system"));
}

TEST_F(HttpRequests, ProxySwitchedOffByTheCloudConfiguration)
{
    // The configuration value is JSON text held in a string, not a nested setting.
    ZoHostProfile::instance().setValue(
        QStringLiteral("cloud/128.67952"), QStringLiteral(R"({"is_open_proxy": false})"));
    qputenv("https_proxy", "http://127.0.0.1:9");
    Recorder r;
    sendOne(params(QStringLiteral("p3"), QStringLiteral("/api/v1/chat")), r);
    qunsetenv("https_proxy");
    // The variable names a proxy that could not deliver this answer, so receiving "ok" shows that
    // the request went out directly.
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(events(QStringLiteral("copilot_sdksend"))
                  .value(0)
                  .fields.value(QStringLiteral("proxy_type")),
        QString());
}

// With the global proxy enabled the client makes no choice of its own: the log line about the
// choice is absent and the send event has no proxy type. A missing field reads as an empty string,
// which equals QString().
TEST_F(HttpRequests, GlobalProxyLeavesTheManagerAndTagAlone)
{
    ZoHostProfile::instance().setValue(QStringLiteral("accountsdk/enableGlobalNetworkProxy"), true);
    Recorder r;
    sendOne(params(QStringLiteral("p4"), QStringLiteral("/api/v1/chat")), r);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));
    EXPECT_FALSE(logContains(QStringLiteral("globalProxy is disable")));
    EXPECT_EQ(events(QStringLiteral("copilot_sdksend"))
                  .value(0)
                  .fields.value(QStringLiteral("proxy_type")),
        QString());
}

TEST_F(HttpRequests, IntranetWithoutEncryptionSwitchSendsPlainAndFetchesNoKey)
{
    ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), true);
    Recorder v5;
    // Not private, enableV5: outside intranet mode this would wait for a key first.
    const ReceivedRequest sent
        = sendOne(params(QStringLiteral("ie1"), QStringLiteral("/api/v5/chat"), true, false), v5);
    // sendOne returns just the last request, so a key fetch before it would go unnoticed without
    // this count.
    ASSERT_EQ(server->requests.size(), 1) << "no key fetch";
    EXPECT_EQ(sent.target, QByteArray("/ai/api/v5/chat"));
    EXPECT_EQ(sent.body, QByteArray(R"({"question":"hi"})"));
    EXPECT_FALSE(sent.hasHeader("X-Encryption-Param"));
    EXPECT_EQ(v5.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));

    Recorder plain;
    // Without enableV5 the body is equally plain, but the request is signed. Signing depends on
    // enableV5, not on whether the body is encrypted.
    const ReceivedRequest signedOne = sendOne(
        params(QStringLiteral("ie2"), QStringLiteral("/api/v1/chat"), false, false), plain);
    EXPECT_EQ(signedOne.body, QByteArray(R"({"question":"hi"})"));
    EXPECT_TRUE(signedOne.hasHeader("Authorization"));
}

// The counterpart of the test above: with the switch on, an intranet request uses the same fixed
// key and IV as one outside intranet mode, for the body and for the answer.
TEST_F(HttpRequests, IntranetWithEncryptionSwitchUsesTheFixedKey)
{
    ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), true);
    ZoHostProfile::instance().setValue(QStringLiteral("zocmc/AiIntranetEncry"), true);
    const QByteArray key = QByteArray::fromBase64(kAesKey);
    server->responder = [&](const ReceivedRequest&) {
        const QByteArray data
            = aesCbcEncrypt(key, QByteArray(kAesIv), R"({"content":"intranet"})", nullptr)
                  .toBase64();
        return ScriptedReply::json(200,
            compact({ { QStringLiteral("code"), 0 },
                { QStringLiteral("data"), QString::fromLatin1(data) } }));
    };
    Recorder r;
    const ReceivedRequest sent
        = sendOne(params(QStringLiteral("ie3"), QStringLiteral("/api/v1/chat"), false, false), r);
    // No success flag is needed here, since a failed decryption would not yield the expected
    // question.
    EXPECT_EQ(aesCbcDecrypt(key, QByteArray(kAesIv), QByteArray::fromBase64(sent.body), nullptr),
        QByteArray(R"({"question":"hi"})"));
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("intranet"));
}
