// The environment functions over the host layer: cloud configuration, proxy choice, user and
// session, CSRF token, switches and the device id. Answers cached for the process are tested in
// the EnvOnce suite, which runs in a process of its own (see CMakeLists.txt).
#include "env/zoaichatutils.h"
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zohksoftwaresettings.h"
#include "host/zosession.h"
#include "longconnsupport.h"
#include "support/eventloop.h"

#include <QtCore/QRegularExpression>
#include <gtest/gtest.h>

using namespace zoai::test;

namespace {

// Profile, services and log capture are process-wide, so both ends of the fixture put them back to
// a known state. A test may therefore remove a service or leave keys behind without cleaning up
// itself.
class Env : public ::testing::Test
{
protected:
    void SetUp() override
    {
        profile().clear();
        ZoHostRuntime::installDefaultServices();
        ZoHostRuntime::accountSdk()->useProfile();
        ZoHostRuntime::session()->useProfile();
        ZoHostRuntime::startLogCapture();
        // Drops lines captured earlier, since some tests compare the captured list as a whole or
        // expect it to be empty.
        ZoHostRuntime::clearCapturedLogLines();
    }
    void TearDown() override
    {
        ZoHostRuntime::stopLogCapture();
        // Needed because tests below remove the account SDK, the session or the domain manager and
        // end without them.
        ZoHostRuntime::installDefaultServices();
        profile().clear();
    }

    // Replaces the whole current account. Fields not set here keep the defaults of ZoAccountData.
    static void signIn(const QString& user, const QString& sid)
    {
        ZoAccountData data;
        data.userId = user;
        data.sessionId = sid;
        data.signedIn = true;
        ZoHostRuntime::accountSdk()->setCurrentAccount(data);
    }
    // Writes the intranet session to the profile. The features/intranet key decides which source
    // is asked, so removing that key alone switches back to the account.
    static void intranetSession(const QString& user, const QString& sid, const QString& cookie)
    {
        profile().setValue(QStringLiteral("features/intranet"), true);
        profile().setValue(QStringLiteral("session/user_id"), user);
        profile().setValue(QStringLiteral("session/session_id"), sid);
        profile().setValue(QStringLiteral("session/cookie"), cookie);
    }
};

// Walks one key through its states: absent, present but empty, a JSON object and a JSON array. The
// first two both give an empty result and differ in the warning.
TEST_F(Env, AiSdkConfigurationAndItsWarnings)
{
    const QString key = QStringLiteral("cloud/128.67952");
    const QString noGroup = QStringLiteral(
        "ZoAiChatClient warning ZoAiChatUtils::getAISdkCombData moduleGroup is null");
    const QString noChild = QStringLiteral("ZoAiChatClient warning ZoAiChatUtils::getAISdkCombData "
                                           "children isEmpty || children[0] is null");

    EXPECT_TRUE(ZoAiChatUtils::getAISdkCombData().isEmpty());
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().contains(noGroup));

    // The key now exists without content, so the group is found and its first child is what is
    // missing.
    profile().setValue(key, QString());
    // The warning of the first call has to go, because the comparison below demands exactly one
    // line.
    ZoHostRuntime::clearCapturedLogLines();
    EXPECT_TRUE(ZoAiChatUtils::getAISdkCombData().isEmpty());
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(), QStringList { noChild });

    profile().setValue(key, QStringLiteral("{\"is_open_proxy\": false, \"n\": 2}"));
    EXPECT_EQ(ZoAiChatUtils::getAISdkCombData().value(QStringLiteral("n")).toInt(), 2);
    // Valid JSON that is not an object counts as no configuration.
    profile().setValue(key, QStringLiteral("[1, 2]"));
    EXPECT_TRUE(ZoAiChatUtils::getAISdkCombData().isEmpty());

    // Without the service: empty, and nothing to say about it.
    ZoHostRuntime::removeFpccomb();
    ZoHostRuntime::clearCapturedLogLines();
    EXPECT_TRUE(ZoAiChatUtils::getAISdkCombData().isEmpty());
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().isEmpty());
}

// Unlike getAISdkCombData(), a missing configuration is no reason for a warning here.
TEST_F(Env, ClientConfigurationAsAMap)
{
    EXPECT_TRUE(getCombData().isEmpty());
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().isEmpty());
    const QString text
        = QStringLiteral("{\"close_connection_timeout\": 5, \"report_probability\": \"3\"}");
    profile().setValue(QStringLiteral("cloud/45946"), text);
    const QVariantMap map = getCombData();
    EXPECT_EQ(map.value(QStringLiteral("close_connection_timeout")).toInt(), 5);
    // The quoted 3 stays a string in the map; turning it into a number is left to the reader of
    // the value.
    EXPECT_EQ(map.value(QStringLiteral("report_probability")).toString(), QStringLiteral("3"));
    const QString line = QStringLiteral("ZoAiChatClient info getCombData ") + text;
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().count(line), 1);
    // Read on every send and answer, logged only when it changes.
    getCombData();
    getCombData();
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().count(line), 1);
    // The raw text is logged even though it does not parse and the map comes back empty.
    profile().setValue(QStringLiteral("cloud/45946"), QStringLiteral("{broken"));
    EXPECT_TRUE(getCombData().isEmpty());
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().contains(
        QStringLiteral("ZoAiChatClient info getCombData {broken")));
    // Going back to the first text is a change again, because the comparison is with the last text
    // and not with all texts seen. The log was not cleared, so the count goes from 1 to 2.
    profile().setValue(QStringLiteral("cloud/45946"), text);
    getCombData();
    EXPECT_EQ(ZoHostRuntime::capturedLogLines().count(line), 2);
}

class ProxyChoice : public Env
{
protected:
    void SetUp() override
    {
        Env::SetUp();
        // Settings of the machine running the tests could otherwise win over http_proxy or,
        // through no_proxy, exempt the URL. The old values are not kept, so these names stay unset
        // for the rest of the process.
        for (const char* name : { "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy",
                 "ALL_PROXY", "no_proxy", "NO_PROXY" })
            qunsetenv(name);
        qputenv("http_proxy", "http://127.0.0.1:3128");
    }
    void TearDown() override
    {
        qunsetenv("http_proxy");
        Env::TearDown();
    }
};

TEST_F(ProxyChoice, SystemProxyUnlessTheConfigurationTurnsProxiesOff)
{
#ifdef _WIN32
    GTEST_SKIP() << "Qt takes the system proxy from WinHTTP's settings on Windows, not http_proxy";
#endif
    // An https URL, although http_proxy is the one variable set: the expected answers rest on Qt
    // using that variable for it too.
    const QUrl url(QStringLiteral("https://api.example.test/chat"));
    const QString off = QStringLiteral(
        "ZoAiChatClient info ZoAiChatUtils::queryNetworkProxy isOpenProxy is false");
    struct Row
    {
        const char* config; // null: no AI SDK configuration at all
        // True expects the proxy from the environment, false expects NoProxy and the log line held
        // in off.
        bool system;
    };
    // Among these rows just the JSON value false turns proxies off. A missing key, a missing
    // configuration and the string "false" leave them on.
    const Row rows[] = {
        { nullptr, true },
        { "{}", true },
        { "{\"is_open_proxy\": true}", true },
        { "{\"is_open_proxy\": \"false\"}", true }, // not a flag: counts as on
        { "{\"is_open_proxy\": false}", false },
    };
    for (const Row& row : rows) {
        const char* label = row.config ? row.config : "none";
        // No configuration means removing the key, as an empty text under it is a different state
        // for getAISdkCombData().
        if (row.config)
            profile().setValue(QStringLiteral("cloud/128.67952"), QString::fromLatin1(row.config));
        else
            profile().remove(QStringLiteral("cloud/128.67952"));
        // Cleared per row, so that a line found or missed below belongs to this row's call.
        ZoHostRuntime::clearCapturedLogLines();
        const QNetworkProxy proxy = ZoAiChatUtils::queryNetworkProxy(url);
        if (row.system) {
            EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy) << label;
            EXPECT_EQ(proxy.hostName(), QStringLiteral("127.0.0.1")) << label;
            EXPECT_EQ(proxy.port(), 3128) << label;
            EXPECT_EQ(proxyTypeName(proxy), QStringLiteral("system")) << label;
            EXPECT_FALSE(ZoHostRuntime::capturedLogLines().contains(off)) << label;
        } else {
            EXPECT_EQ(proxy.type(), QNetworkProxy::NoProxy) << label;
            EXPECT_TRUE(proxy.hostName().isEmpty());
            EXPECT_EQ(proxyTypeName(proxy), QString()) << label;
            EXPECT_TRUE(ZoHostRuntime::capturedLogLines().contains(off)) << label;
        }
    }
    // With proxies allowed again but no variable naming one, the answer is NoProxy as well, so
    // that type alone does not prove that the configuration turned proxies off.
    qunsetenv("http_proxy");
    profile().remove(QStringLiteral("cloud/128.67952"));
    EXPECT_EQ(ZoAiChatUtils::queryNetworkProxy(url).type(), QNetworkProxy::NoProxy);
}

TEST_F(Env, ProxyTypeNamesAndTheGlobalProxySwitch)
{
    EXPECT_EQ(proxyTypeName(QNetworkProxy(QNetworkProxy::NoProxy)), QString());
    EXPECT_EQ(
        proxyTypeName(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), 1080)),
        QStringLiteral("system"));
    // DefaultProxy names no host, yet it is not NoProxy and so gets the same name as a real proxy.
    EXPECT_EQ(proxyTypeName(QNetworkProxy(QNetworkProxy::DefaultProxy)), QStringLiteral("system"));

    EXPECT_FALSE(isGlobalProxyEnabled());
    profile().setValue(QStringLiteral("accountsdk/enableGlobalNetworkProxy"), true);
    EXPECT_TRUE(isGlobalProxyEnabled());
    // The setting is still true at this point; the answer turns false because the service that is
    // asked has gone.
    ZoHostRuntime::removeAccountSdk();
    EXPECT_FALSE(isGlobalProxyEnabled());
}

// Covers three sources in turn: the signed-in account, the intranet session and neither.
TEST_F(Env, UserAndSessionFromTheAccountOrTheIntranetSession)
{
    signIn(QStringLiteral("u1"), QStringLiteral("sid-1"));
    EXPECT_EQ(currentUserId(), QStringLiteral("u1"));
    EXPECT_EQ(currentSessionId(), QStringLiteral("sid-1"));
    ZoHostRuntime::accountSdk()->clearCurrentAccount();
    EXPECT_TRUE(currentUserId().isEmpty());
    EXPECT_TRUE(currentSessionId().isEmpty());

    intranetSession(QStringLiteral("iu"), QStringLiteral("isid"), QString());
    signIn(QStringLiteral("u1"), QStringLiteral("sid-1")); // not asked in intranet mode
    EXPECT_EQ(currentUserId(), QStringLiteral("iu"));
    EXPECT_EQ(currentSessionId(), QStringLiteral("isid"));
    // u1 is still signed in, so the empty answers show that intranet mode does not fall back to
    // the account.
    ZoHostRuntime::removeSession();
    EXPECT_TRUE(currentUserId().isEmpty());
    EXPECT_TRUE(currentSessionId().isEmpty());

    // Leaving intranet mode makes the account the source again. The account SDK has to go too, or
    // u1 would be the answer.
    profile().remove(QStringLiteral("features/intranet"));
    ZoHostRuntime::removeAccountSdk();
    EXPECT_TRUE(currentUserId().isEmpty());
    EXPECT_TRUE(currentSessionId().isEmpty());
}

// A token needs intranet mode, the switch, the domain manager and the session. The test takes
// these away one at a time and expects an empty token.
TEST_F(Env, CsrfTokenOnlyForTheIntranetWithTheSwitch)
{
    // The wanted entry sits between two others, so the value must be found by name and end at the
    // semicolon: "tok-9" and nothing after it.
    const QString cookie = QStringLiteral("a=1; csrf=tok-9; qel_sid=s");
    profile().setValue(QStringLiteral("zocmc/HeaderContainsCsrf"), true);
    profile().setValue(QStringLiteral("session/cookie"), cookie);
    EXPECT_TRUE(csrfToken().isEmpty()); // outside intranet mode, whatever the switch says

    intranetSession(QStringLiteral("iu"), QStringLiteral("isid"), cookie);
    EXPECT_EQ(csrfToken(), QStringLiteral("tok-9"));
    profile().setValue(QStringLiteral("zocmc/HeaderContainsCsrf"), false);
    EXPECT_TRUE(csrfToken().isEmpty());
    profile().setValue(QStringLiteral("zocmc/HeaderContainsCsrf"), true);
    ZoHostRuntime::removeDomainMgr();
    EXPECT_TRUE(csrfToken().isEmpty());
    // Brings the domain manager back, so that the next empty answer is due to the missing session.
    ZoHostRuntime::installDefaultServices();
    ZoHostRuntime::removeSession();
    EXPECT_TRUE(csrfToken().isEmpty());
}

TEST_F(Env, VmosidSettingIsReadAfresh)
{
    // With the setting absent the answer is on.
    EXPECT_TRUE(usingVmosidEnabled());
    profile().setValue(QStringLiteral("common/usingVmosidEnabled"), false);
    EXPECT_FALSE(usingVmosidEnabled());
    profile().setValue(QStringLiteral("common/usingVmosidEnabled"), true);
    EXPECT_TRUE(usingVmosidEnabled());
}

TEST_F(Env, ApiServerUrlFromTheDomainsWhileTheTestSwitchIsOff)
{
    // The three addresses differ, so an answer tells which source it came from: true picks the v5
    // domain, false the other one, and the test endpoint must not show up.
    profile().setValue(
        QStringLiteral("domains/aiapichatserverv5"), QStringLiteral("https://v5.example.test"));
    profile().setValue(
        QStringLiteral("domains/aiapichatserver"), QStringLiteral("https://v4.example.test"));
    profile().setValue(
        QStringLiteral("endpoints/test_api"), QStringLiteral("https://api-test.example.test"));
    EXPECT_EQ(apiServerUrl(true), QStringLiteral("https://v5.example.test"));
    EXPECT_EQ(apiServerUrl(false), QStringLiteral("https://v4.example.test"));
    // Read once: turning the switch on now changes nothing.
    profile().setValue(QStringLiteral("zoaichatclient/isCopilotApiBTest"), true);
    EXPECT_EQ(apiServerUrl(false), QStringLiteral("https://v4.example.test"));
    // The v5 address was returned a moment ago and is now empty, so the domain is looked up on
    // each call and not held like the switch.
    ZoHostRuntime::removeDomainMgr();
    EXPECT_TRUE(apiServerUrl(true).isEmpty());
}

// Needs the first deviceId() call of the process: with an id already held, nothing would be
// generated or written to the store emptied here.
TEST_F(Env, GeneratedDeviceIdIsStoredOnceAndHeld)
{
    zort::ZoHKSoftwareSettings store(0, QStringLiteral("roamingdevice"));
    store.remove(QStringLiteral("deviceid"));
    const QString id = deviceId();
    // 5 characters for "UUID-" and 36 for the UUID: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 41);
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral("^UUID-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    EXPECT_EQ(store.value(QStringLiteral("deviceid")).toString(), id);
    // A later change in the store does not reach the process, which keeps answering with the id it
    // generated.
    store.setValue(QStringLiteral("deviceid"), QStringLiteral("UUID-CHANGED"));
    EXPECT_EQ(deviceId(), id);
}

// Process-wide answers, each seen at its first use in this process.
TEST(EnvOnce, SwitchesHoldTheirFirstAnswer)
{
    // There is no fixture here, so the test sets up and clears the shared state itself. The
    // switches must be in the profile before the first call below, since that call fixes the
    // answer.
    profile().clear();
    ZoHostRuntime::installDefaultServices();
    profile().setValue(QStringLiteral("zoaichatclient/isCopilotApiBTest"), true);
    profile().setValue(QStringLiteral("zoaichatclient/isCopilotTest"), true);
    profile().setValue(
        QStringLiteral("endpoints/test_api"), QStringLiteral("https://api-test.example.test"));
    profile().setValue(
        QStringLiteral("domains/aiapichatserver"), QStringLiteral("https://v4.example.test"));
    EXPECT_TRUE(isCopilotTest());
    // The test endpoint, the domain manager not asked at all.
    EXPECT_EQ(apiServerUrl(false), QStringLiteral("https://api-test.example.test"));
    ZoHostRuntime::removeDomainMgr();
    // Both values of the argument lead to the same test endpoint, whereas without the switch they
    // name different domains.
    EXPECT_EQ(apiServerUrl(true), QStringLiteral("https://api-test.example.test"));

    profile().setValue(QStringLiteral("zoaichatclient/isCopilotApiBTest"), false);
    profile().setValue(QStringLiteral("zoaichatclient/isCopilotTest"), false);
    // This switch was first read inside apiServerUrl() above, so it still answers true although
    // the profile now says false.
    EXPECT_TRUE(isCopilotApiBTest());
    EXPECT_TRUE(isCopilotTest());

    // The login switch is read afresh; its user keeps the first answer.
    EXPECT_FALSE(isCopilotLoginBTest());
    profile().setValue(QStringLiteral("zoaichatclient/isCopilotLoginBTest"), true);
    EXPECT_TRUE(isCopilotLoginBTest());
    ZoHostRuntime::installDefaultServices();
    profile().clear();
}

// The counterpart of the generated id: a stored value is taken as it is, without the UUID form
// being asked for. It has to be stored before the first deviceId() call of the process.
TEST(EnvOnce, StoredDeviceIdIsKept)
{
    zort::ZoHKSoftwareSettings store(0, QStringLiteral("roamingdevice"));
    store.setValue(QStringLiteral("deviceid"), QStringLiteral("my-device"));
    EXPECT_EQ(deviceId(), QStringLiteral("my-device"));
    // Reading the id must not rewrite the stored one.
    EXPECT_EQ(store.value(QStringLiteral("deviceid")).toString(), QStringLiteral("my-device"));
}

} // namespace
