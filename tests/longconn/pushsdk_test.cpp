// Push SDK loading, push registration and the agent, against the test push SDK plug-in loaded
// through the host's plug-in loader. Each test makes its own registration object (and agent), so
// the process-wide ones stay out of the way.
#include "api/sharedengine.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zohksoftwaresettings.h"
#include "host/zosession.h"
#include "longconnsupport.h"
#include "push/zoaichatagent.h"
#include "push/zoaipushbizsdk.h"
#include "push/zoaipushsdkproxy.h"
#include "support/eventloop.h"

#include <QtCore/QThread>
#include <QtNetwork/QHostInfo>
#include <gtest/gtest.h>
#include <memory>

using namespace zoai::test;

namespace {

// Serves as the configured chat domain and as the start of the connector address expected in the
// registration record.
constexpr const char* kDomain = "https://push.example.test";

// The encoding expected for some fields of the record: the UTF-8 bytes of the text, then Base64.
QString b64(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

// Gives each test a signed-in user, the loaded test SDK with its records reset and an empty log.
// The registration object is left to the test, which can thus change the profile or the account
// before it is made.
class PushSdk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        profile().clear();
        ZoHostRuntime::installDefaultServices();
        // Must come before pushSdk(), which loads the plug-in from this root.
        ASSERT_TRUE(ZoHostRuntime::setPluginRoot(pluginRootOf("normal")));
        // With this switch off registerPush() does nothing, so almost no test below could work
        // without it.
        profile().setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
        profile().setValue(QStringLiteral("domains/aichatserver"), QString::fromLatin1(kDomain));
        // Held for the process from its first use: make sure that use finds this one.
        zort::ZoHKSoftwareSettings(0, QStringLiteral("roamingdevice"))
            .setValue(QStringLiteral("deviceid"), QStringLiteral("UUID-0000TEST"));
        // Session ids in this fixture contain "sid-secret", the text TearDown() searches the log
        // for. A new test should keep to that pattern, or a leaked id goes unnoticed.
        signIn(QStringLiteral("u1"), QStringLiteral("sid-secret-1"));
        spin(5); // queued account-change notifications of earlier objects
        sdk = pushSdk();
        ASSERT_NE(sdk, nullptr);
        // Tests compare call counts with absolute numbers, so what earlier tests left in the SDK's
        // records has to go.
        sdk->reset();
        ZoHostRuntime::startLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
    }

    void TearDown() override
    {
        // Destroyed while the log is still captured, so that lines written by the destructor are
        // checked for session ids too. An agent made by makeAgent() goes at the same time.
        biz.reset();
        spin(5);
        // No line may carry a session id.
        EXPECT_TRUE(logLines(QStringLiteral("sid-secret")).isEmpty())
            << logLines(QStringLiteral("sid-secret")).join(QLatin1Char('\n')).toStdString();
        ZoHostRuntime::stopLogCapture();
        if (ZoAccountSdkProxy* accounts = ZoHostRuntime::accountSdk())
            accounts->useProfile();
        profile().clear();
    }

    // Objects hear of the change through the event loop, so a test has to spin or wait before it
    // checks their reaction. The user type reaches the registration record as text, 3 as "3".
    static void signIn(const QString& user, const QString& sid, int userType = 0)
    {
        ZoAccountData data;
        data.userId = user;
        data.sessionId = sid;
        data.signedIn = true;
        data.userType = userType;
        ZoHostRuntime::accountSdk()->setCurrentAccount(data);
    }

    // The returned reference is valid until biz is reset or replaced. A second call builds the new
    // object before the old one is destroyed, so a test that needs the old one gone first must
    // reset biz.
    ZoAiPushBizSdk& makeBiz()
    {
        biz = std::make_unique<ZoAiPushBizSdk>(nullptr);
        return *biz;
    }

    // The agent is the registration object's child and goes with it.
    ZoAiChatAgent& makeAgent()
    {
        // A registration object the test has already made is kept, so that the agent and the test
        // use the same SDK proxy.
        if (!biz)
            makeBiz();
        return *new ZoAiChatAgent(biz.get());
    }

    // Owned by the plug-in, not by the fixture.
    TestPushSdkControl* sdk = nullptr;
    std::unique_ptr<ZoAiPushBizSdk> biz;
};

// Follows one proxy through its life: nothing loaded, loaded on demand, relaying signals, then
// released. The status list grows along the way and is checked as a whole.
TEST_F(PushSdk, ProxyLoadsOnceAndForwardsManagerSignalsToItsThread)
{
    ZoAiPushSdkProxy proxy;
    // -1 is the status of a proxy without a manager, both before loading and after the release.
    EXPECT_EQ(proxy.status(), -1);
    EXPECT_EQ(proxy.createChannel(8300), nullptr);

    int loads = 0;
    QList<int> statuses;
    QList<QThread*> threads;
    QList<ai_notify::protocol::ErrorInfo> errors;
    QList<QPair<QString, QMap<QString, QString>>> usage;
    QObject::connect(&proxy, &ZoAiPushSdkProxy::sigSdkLoad, [&] { ++loads; });
    // Connected without a receiver object, so the lambda runs in whatever thread emits the signal.
    // The recorded threads therefore show where the proxy emits, not where Qt delivered a queued
    // call.
    QObject::connect(&proxy, &ZoAiPushSdkProxy::sigStatusChanged, [&](int s) {
        statuses.append(s);
        threads.append(QThread::currentThread());
    });
    QObject::connect(&proxy, &ZoAiPushSdkProxy::sigError,
        [&](const ai_notify::protocol::ErrorInfo& e) { errors.append(e); });
    QObject::connect(&proxy, &ZoAiPushSdkProxy::sigReportDcData,
        [&](const QString& n, const QMap<QString, QString>& f) {
            usage.append({ n, f });
        });

    AuthInfo info;
    info.userId = QStringLiteral("someone");
    // Registering loads the library by itself; no separate load call is needed before it.
    proxy.registerAuth(&info);
    EXPECT_EQ(loads, 1);
    ASSERT_EQ(sdk->registrations().size(), 1);
    EXPECT_EQ(sdk->registrations().first().userId, QStringLiteral("someone"));
    // A repeated load reports success without a second signal, instance or initialisation.
    EXPECT_TRUE(proxy._loadLib());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(sdk->counts().instanceCalls, 1);
    EXPECT_EQ(sdk->counts().initCalls, 1);

    sdk->setStatus(5);
    EXPECT_EQ(proxy.status(), 5);
    // A status set on the proxy's own thread arrives within the call, so there is nothing to wait
    // for.
    EXPECT_EQ(statuses, QList<int>({ 5 }));

    // Reported from a thread of the SDK's own: queued to the proxy's thread.
    sdk->reportStatusFromThread(3, 2);
    // Queued calls need the event loop. One status is already in the list and two more are due,
    // hence 3.
    ASSERT_TRUE(waitFor([&] { return statuses.size() == 3; }));
    EXPECT_EQ(statuses, QList<int>({ 5, 3, 3 }));
    for (QThread* t : threads)
        EXPECT_EQ(t, QThread::currentThread());

    ai_notify::protocol::ErrorInfo denied;
    denied.type = 16;
    denied.code = 7;
    // The detail is passed through as text, without being parsed on the way.
    denied.detail = QStringLiteral("{\"code\":1}");
    sdk->raiseError(denied);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.first().type, 16);
    EXPECT_EQ(errors.first().detail, denied.detail);

    sdk->reportDcData(
        QStringLiteral("push_event"), { { QStringLiteral("k"), QStringLiteral("v") } });
    ASSERT_EQ(usage.size(), 1);
    EXPECT_EQ(usage.first().first, QStringLiteral("push_event"));
    EXPECT_EQ(usage.first().second.value(QStringLiteral("k")), QStringLiteral("v"));

    proxy.unregisterAuth();
    // Unregistering makes the SDK report status 0, the fourth entry after 5, 3 and 3.
    EXPECT_EQ(statuses.last(), 0);
    proxy.releaseManager();
    EXPECT_EQ(proxy.status(), -1);
    EXPECT_EQ(sdk->counts().releaseCalls, 1);
    // Without a manager nothing reaches the SDK and nothing is reported.
    proxy.unregisterAuth();
    EXPECT_EQ(sdk->counts().unregisterCalls, 1);
    // Still the four entries 5, 3, 3 and 0: the second unregister added none.
    EXPECT_EQ(statuses.size(), 4);
}

TEST_F(PushSdk, AManagerDestroyedByTheSdkIsNotUsedAgain)
{
    ZoAiPushSdkProxy proxy;
    ASSERT_TRUE(proxy._loadLib());
    sdk->setStatus(5);
    EXPECT_EQ(proxy.status(), 5);
    // The manager goes away from the SDK's side. The proxy has to drop its pointer, or the calls
    // below would reach a destroyed object.
    sdk->announceDestroyed();
    EXPECT_EQ(proxy.status(), -1);
    EXPECT_EQ(proxy.createChannel(8300), nullptr);
    // Loaded once: the SDK is not resolved again for this proxy.
    EXPECT_TRUE(proxy._loadLib());
    EXPECT_EQ(proxy.status(), -1);
    AuthInfo info;
    // The record is dropped, as there is no manager to take it and no new one is fetched.
    proxy.registerAuth(&info);
    EXPECT_TRUE(sdk->registrations().isEmpty());
}

// The sources hold different values, so a field filled from the wrong one shows up.
TEST_F(PushSdk, RegistrationRecordIsFilledFieldByField)
{
    profile().setValue(QStringLiteral("product/version"), QStringLiteral("12.1.0.17"));
    profile().setValue(QStringLiteral("product/channel"), QStringLiteral("ch-9"));
    // The accented letter takes two bytes in UTF-8, so encoding it in another character set before
    // Base64 would give a different result.
    profile().setValue(QStringLiteral("device/hdid2"), QStringLiteral("hd\u00e92"));
    profile().setValue(QStringLiteral("device/collect_detail_6"), QStringLiteral("detail-six"));
    signIn(QStringLiteral("u7"), QStringLiteral("sid-secret-7"), 3);
    // The record's component is read from the shared engine, so the engine must exist and have
    // seen a request before the registration.
    const QSharedPointer<IZoAiChatClient> engine = sharedEngine();
    auto* impl = dynamic_cast<ZoAiChatClientImpl*>(engine.data());
    ASSERT_NE(impl, nullptr);
    // The engine's component is the latest request's; this one is refused at once.
    impl->request("chat", "ask",
        QJsonObject { { QStringLiteral("component"), QStringLiteral("writer") },
            { QStringLiteral("use_http"), true },
            { QStringLiteral("api_path"), QStringLiteral("/x") },
            { QStringLiteral("api_method"), QStringLiteral("put") } },
        QJsonObject(), [](QJsonValue, bool) { return false; });

    ZoAiPushBizSdk& registration = makeBiz();
    // Lets the notification queued by signIn() arrive first, so that the record checked below
    // stems from registerPush() alone.
    spin(5);
    registration.registerPush();
    ASSERT_EQ(sdk->registrations().size(), 1);
    const AuthInfo a = sdk->registrations().first();
    EXPECT_EQ(a.sid, QStringLiteral("sid-secret-7"));
    EXPECT_EQ(a.collectDetail, QStringLiteral("detail-six"));
    EXPECT_EQ(a.clientVersion, QStringLiteral("12.1.0.17"));
    EXPECT_EQ(a.distribChannel, QStringLiteral("ch-9"));
    EXPECT_EQ(a.userId, QStringLiteral("u7"));
    EXPECT_EQ(a.userType, QStringLiteral("3"));
    // The hardware id, the device name and the device id travel as Base64; the other texts
    // compared here go as they are.
    EXPECT_EQ(a.hdid2, b64(QStringLiteral("hd\u00e92")));
    EXPECT_EQ(a.deviceName, b64(QHostInfo::localHostName()));
    // The id stored in SetUp(), not a generated one.
    EXPECT_EQ(a.deviceId, b64(QStringLiteral("UUID-0000TEST")));
    EXPECT_EQ(a.connectorUrl, QString::fromLatin1(kDomain) + QStringLiteral("/api/v2/connectors"));
    // Set to 1 in a filled record; an unfilled one still has 0, as the next test shows.
    EXPECT_EQ(a.authFlag, 1);
    EXPECT_EQ(a.component, QStringLiteral("writer"));
    // Two separate states: requested means that registerPush() was asked for with the switch on,
    // registered that a record went to the SDK. Without a session id the first holds and the
    // second is still to come.
    EXPECT_TRUE(registration.isRegistered());
    EXPECT_TRUE(registration.isRegisterRequested());

    const QStringList lines = ZoHostRuntime::capturedLogLines();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("pelwork info ZoAiPushBizSdkInstance::registerPush")));
    // The log line speaks of a domain but shows the whole connector address.
    EXPECT_TRUE(lines.contains(
        QStringLiteral("ZoAiChatClient info ZoAiPushBizSdkInstance::_authInfo domain: [")
        + a.connectorUrl + QStringLiteral("]")));
    EXPECT_TRUE(
        lines.contains(QStringLiteral("pelwork info ZoAiPushBizSdkInstance::tryRegisterPush")));
}

// A missing domain stops the filling of the record, not its sending: the SDK still gets one, with
// an empty user id and flag 0.
TEST_F(PushSdk, WithoutDomainTheRecordGoesAsItWas)
{
    profile().remove(QStringLiteral("domains/aichatserver"));
    ZoAiPushBizSdk& registration = makeBiz();
    registration.registerPush();
    ASSERT_EQ(sdk->registrations().size(), 1);
    EXPECT_TRUE(sdk->registrations().first().userId.isEmpty());
    EXPECT_EQ(sdk->registrations().first().authFlag, 0);
    EXPECT_TRUE(logged(
        QStringLiteral("ZoAiChatClient info ZoAiPushBizSdkInstance::_authInfo cannot get domain")));
}

TEST_F(PushSdk, SwitchOffRegistersNothingNotEvenOnAccountChange)
{
    profile().setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), false);
    ZoAiPushBizSdk& registration = makeBiz();
    registration.registerPush();
    EXPECT_FALSE(registration.isRegisterRequested());
    signIn(QStringLiteral("u2"), QStringLiteral("sid-secret-2"));
    // Waiting for this line proves that the account change has arrived. Without it the empty list
    // below would prove nothing.
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("onUserChanged() userId: u2")); }));
    EXPECT_TRUE(sdk->registrations().isEmpty());
    EXPECT_FALSE(registration.isRegistered());
}

// A registration that could not be made is remembered and caught up on when the user changes,
// without another registerPush().
TEST_F(PushSdk, SignInWithoutSessionRegistersOnALaterUserChange)
{
    // Signed in, but with an empty session id.
    signIn(QStringLiteral("u1"), QString());
    ZoAiPushBizSdk& registration = makeBiz();
    spin(5);
    registration.registerPush();
    EXPECT_TRUE(sdk->registrations().isEmpty());
    EXPECT_TRUE(registration.isRegisterRequested());
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().contains(
        QStringLiteral("pelwork info ZoAiPushBizSdkInstance::tryRegisterPush failed userSid: ")));

    signIn(QStringLiteral("u2"), QStringLiteral("sid-secret-2"));
    // The registration now comes from the account change; the test itself makes no further call.
    ASSERT_TRUE(waitFor([&] { return sdk->registrations().size() == 1; }));
    EXPECT_EQ(sdk->registrations().first().userId, QStringLiteral("u2"));
    EXPECT_TRUE(
        logged(QStringLiteral("pelwork info ZoAiPushBizSdkInstance::onUserChanged() userId: u2")));

    // The same user again: only the line.
    const int unregisters = sdk->counts().unregisterCalls;
    // The wait below looks for a line that is already in the log and would end at once if it were
    // left there.
    ZoHostRuntime::clearCapturedLogLines();
    signIn(QStringLiteral("u2"), QStringLiteral("sid-secret-2"));
    ASSERT_TRUE(waitFor([] { return logged(QStringLiteral("onUserChanged() userId: u2")); }));
    EXPECT_EQ(sdk->counts().unregisterCalls, unregisters);
    EXPECT_EQ(sdk->registrations().size(), 1);
}

TEST_F(PushSdk, AnActiveRegistrationIsRedoneOnlyInStatusZeroOrOne)
{
    ZoAiPushBizSdk& registration = makeBiz();
    registration.registerPush();
    ASSERT_EQ(sdk->registrations().size(), 1);
    // The connection is up, under way or unknown to the SDK as far as registerPush() is concerned,
    // so the count stays at 1.
    for (int status : { 5, 2, -1 }) {
        sdk->setStatus(status);
        registration.registerPush();
        EXPECT_EQ(sdk->registrations().size(), 1) << status;
    }
    for (int status : { 0, 1 }) {
        sdk->setStatus(status);
        // Read after setStatus(), so that the difference measures registerPush() alone.
        const int before = sdk->registrations().size();
        registration.registerPush();
        EXPECT_EQ(sdk->registrations().size(), before + 1) << status;
    }
}

TEST_F(PushSdk, IdleTimerStartsOnConnectAndIsNotMovedByARepeatedStatus)
{
    // The value is in minutes: 2 gives 2 * 60000 = 120000 milliseconds.
    profile().setValue(
        QStringLiteral("cloud/45946"), QStringLiteral("{\"close_connection_timeout\": 2}"));
    ZoAiPushBizSdk& registration = makeBiz();
    QList<int> relayed;
    QObject::connect(
        &registration, &ZoAiPushBizSdk::sigStatusChanged, [&](int s) { relayed.append(s); });
    registration.registerPush();
    // Registering does not start the timer; the change to status 5 does.
    EXPECT_FALSE(registration.isIdleTimerActive());
    // Every start of the timer reads the configuration afresh; a repeated status is no start.
    const auto configure = [](int minutes) {
        profile().setValue(QStringLiteral("cloud/45946"),
            QStringLiteral("{\"close_connection_timeout\": %1}").arg(minutes));
    };
    sdk->setStatus(5);
    ASSERT_TRUE(registration.isIdleTimerActive());
    EXPECT_EQ(registration.idleTimerInterval(), 120000);
    configure(3);
    // A start would have picked up the new 3 minutes. The interval stays at 120000, yet the
    // repeated status is still relayed to listeners.
    sdk->setStatus(5);
    EXPECT_EQ(registration.idleTimerInterval(), 120000);
    EXPECT_EQ(relayed, QList<int>({ 5, 5 }));
    // An explicit restart reads the configuration at once: 3 * 60000 = 180000.
    registration.restartIdleTimer();
    EXPECT_EQ(registration.idleTimerInterval(), 180000);
    EXPECT_TRUE(registration.isIdleTimerActive());
    // Another status and back to 5 starts it again.
    configure(4);
    // Leaving status 5 makes the next 5 a new connection, which starts the timer with 4 * 60000 =
    // 240000.
    sdk->setStatus(3);
    sdk->setStatus(5);
    EXPECT_EQ(registration.idleTimerInterval(), 240000);
    EXPECT_EQ(registration.lastSdkStatus(), 5);
}

TEST_F(PushSdk, IdleTimeoutOfZeroDropsTheRegistrationAtTheNextTurn)
{
    profile().setValue(
        QStringLiteral("cloud/45946"), QStringLiteral("{\"close_connection_timeout\": 0}"));
    ZoAiPushBizSdk& registration = makeBiz();
    registration.registerPush();
    const int unregisters = sdk->counts().unregisterCalls;
    sdk->setStatus(5);
    // A timer of 0 milliseconds fires from the event loop and not inside setStatus(), so the
    // registration is still there on this line.
    EXPECT_TRUE(registration.isRegistered());
    // Runs the event loop until the timer has fired, for at most two seconds.
    ASSERT_TRUE(waitFor([&] { return !registration.isRegistered(); }, 2000));
    EXPECT_EQ(sdk->counts().unregisterCalls, unregisters + 1);
    EXPECT_TRUE(logged(QStringLiteral("pelwork info ZoAiPushBizSdkInstance::unregisterPush")));
    // Dropped, so the next request's registration goes through again.
    registration.registerPush();
    EXPECT_EQ(sdk->registrations().size(), 2);
}

// The argument of closeConnectionTimeout() is the fallback, so an expected 60 means that the
// configured value was refused.
TEST_F(PushSdk, CloseConnectionTimeoutFallsBackUnlessItConverts)
{
    struct Row
    {
        const char* config;
        int expected;
    };
    // Numbers and numeric strings are accepted and fractions cut off, so 2.9 gives 2. The upper
    // bound comes from an int of milliseconds: 2147483647 / 60000 is 35791 whole minutes.
    const Row rows[] = {
        { nullptr, 60 },
        { "{}", 60 },
        { "{\"close_connection_timeout\": 7}", 7 },
        { "{\"close_connection_timeout\": \"15\"}", 15 },
        { "{\"close_connection_timeout\": \"soon\"}", 60 },
        { "not json", 60 },
        // A negative value would drop the registration at once; a flag or a list is no count.
        { "{\"close_connection_timeout\": -5}", 60 },
        { "{\"close_connection_timeout\": \"-1\"}", 60 },
        { "{\"close_connection_timeout\": true}", 60 },
        { "{\"close_connection_timeout\": [5]}", 60 },
        { "{\"close_connection_timeout\": null}", 60 },
        { "{\"close_connection_timeout\": 2.9}", 2 },
        // Beyond what a timer can hold: as long as it can.
        { "{\"close_connection_timeout\": 1e12}", 35791 },
    };
    // One object serves all rows, because the configuration is read again on each call.
    ZoAiPushBizSdk& registration = makeBiz();
    for (const Row& row : rows) {
        if (row.config)
            profile().setValue(QStringLiteral("cloud/45946"), QString::fromLatin1(row.config));
        else
            profile().remove(QStringLiteral("cloud/45946"));
        EXPECT_EQ(registration.closeConnectionTimeout(60), row.expected)
            << (row.config ? row.config : "none");
    }
}

TEST_F(PushSdk, NegativeIdleTimeoutKeepsTheRegistrationForTheDefaultHour)
{
    profile().setValue(
        QStringLiteral("cloud/45946"), QStringLiteral("{\"close_connection_timeout\": -1}"));
    ZoAiPushBizSdk& registration = makeBiz();
    registration.registerPush();
    sdk->setStatus(5);
    ASSERT_TRUE(registration.isIdleTimerActive());
    // The built-in fallback is 60 minutes, or 3600000 milliseconds.
    EXPECT_EQ(registration.idleTimerInterval(), 60 * 60000);
    // Long enough for a zero timer to fire, so a negative value treated as 0 would have dropped
    // the registration by now.
    spin(50);
    EXPECT_TRUE(registration.isRegistered());
}

TEST_F(PushSdk, DestroyingTheRegistrationGivesEverythingBack)
{
    {
        // The references live in a block of their own, as both objects are destroyed by the reset
        // after it.
        ZoAiPushBizSdk& registration = makeBiz();
        registration.registerPush();
        ZoAiChatAgent& agent = makeAgent();
        EXPECT_TRUE(agent.attach(0));
        // Connected, attached and with the idle timer running: the fullest state in which the
        // object can be destroyed here.
        sdk->setStatus(5);
    }
    const int unregisters = sdk->counts().unregisterCalls;
    biz.reset();
    // An active registration is withdrawn once, and then the manager is released.
    EXPECT_EQ(sdk->counts().unregisterCalls, unregisters + 1);
    EXPECT_EQ(sdk->counts().releaseCalls, 1);
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().contains(
        QStringLiteral("pelwork info ZoAiPushBizSdkInstance dtor")));

    // Not registered: only the manager is given back.
    makeBiz().sdkProxy()->_loadLib();
    biz.reset();
    EXPECT_EQ(sdk->counts().unregisterCalls, unregisters + 1);
    EXPECT_EQ(sdk->counts().releaseCalls, 2);
}

// attach() needs a manager, which exists once the SDK is loaded. Being attached already counts as
// success and must not take a second channel.
TEST_F(PushSdk, AttachTakesOneChannelAndAReAttachIsANoOp)
{
    ZoAiChatAgent& agent = makeAgent();
    EXPECT_FALSE(agent.attach(0)); // the SDK is not loaded yet: no manager
    EXPECT_EQ(sdk->counts().channelsCreated, 0);
    ASSERT_TRUE(biz->sdkProxy()->_loadLib());
    EXPECT_TRUE(agent.attach(0));
    EXPECT_TRUE(agent.attach(0));
    EXPECT_EQ(sdk->counts().channelsCreated, 1);
    EXPECT_EQ(sdk->liveChannels(), 1);
    // One receiver for each of the three signal connections that attach() makes on the channel.
    EXPECT_EQ(sdk->channelReceivers(), 3);

    agent.detach();
    EXPECT_FALSE(agent.isAttached());
    EXPECT_EQ(sdk->liveChannels(), 0);
    EXPECT_EQ(sdk->counts().disconnectCalls, 1);
    agent.detach(); // nothing left to give back
    EXPECT_EQ(sdk->counts().disconnectCalls, 1);
}

// The parameter is the number of the channel connection that is made to fail.
class AttachFailure : public PushSdk, public ::testing::WithParamInterface<int>
{
};

TEST_P(AttachFailure, AFailedChannelConnectionGivesTheChannelBack)
{
    ZoAiChatAgent& agent = makeAgent();
    ASSERT_TRUE(biz->sdkProxy()->_loadLib());
    sdk->failChannelConnection(GetParam());
    EXPECT_FALSE(agent.attach(0));
    EXPECT_FALSE(agent.isAttached());
    // Connecting stops at the first failure: when the second connection fails there have been 2
    // calls and the third is not tried.
    EXPECT_EQ(sdk->counts().channelConnectCalls, GetParam());
    // Disconnecting and releasing happen once wherever the failure lies, even when the very first
    // connection failed.
    EXPECT_EQ(sdk->counts().disconnectCalls, 1);
    EXPECT_EQ(sdk->counts().channelsReleased, 1);
    EXPECT_EQ(sdk->liveChannels(), 0);

    // The next try starts afresh.
    sdk->failChannelConnection(0);
    EXPECT_TRUE(agent.attach(0));
    EXPECT_EQ(sdk->channelReceivers(), 3);
}

// One value for each connection attach() makes; a connection added there needs a value here.
INSTANTIATE_TEST_SUITE_P(ConnectionNumber, AttachFailure, ::testing::Values(1, 2, 3));

TEST_F(PushSdk, NoChannelMeansNoAttach)
{
    ZoAiChatAgent& agent = makeAgent();
    ASSERT_TRUE(biz->sdkProxy()->_loadLib());
    sdk->failCreateChannel(true);
    EXPECT_FALSE(agent.attach(0));
    // No channel was obtained, so there is nothing to disconnect.
    EXPECT_EQ(sdk->counts().disconnectCalls, 0);
}

TEST_F(PushSdk, SendPayloadNeedsASignedInUserAndAChannel)
{
    ZoAiChatAgent& agent = makeAgent();
    ASSERT_TRUE(biz->sdkProxy()->_loadLib());
    ZoAiChat::RequestInfo request;
    request.requestId = QStringLiteral("r1");
    // Names and values beyond ASCII and longer than 127 bytes have to survive the way through the
    // payload and back.
    request.header = { { "request_id", "r1" }, { "component", "writer" },
        { "z\xC3\xA9", std::string(300, 'v') } };
    request.body = QByteArrayLiteral("{\"action\":\"chat\",\"data\":{}}");

    // -7 cannot be a real size, so finding it again later shows that a refused send leaves the
    // caller's variable alone.
    qint64 size = -7;
    // Starts as true, so that the false expected below must have been written by the call.
    bool handedOver = true;
    EXPECT_EQ(agent.sendPayload(request, &size, &handedOver), 0u); // not attached, not prepared
    EXPECT_FALSE(handedOver);
    // Reads the sign-in state; until then the agent counts as signed out.
    agent.prepare();
    EXPECT_TRUE(agent.isLoggedIn());
    handedOver = true;
    EXPECT_EQ(agent.sendPayload(request, &size, &handedOver), 0u); // signed in but not attached
    EXPECT_FALSE(handedOver);
    EXPECT_EQ(size, -7);
    ASSERT_TRUE(agent.attach(0));

    EXPECT_EQ(agent.sendPayload(request, &size, &handedOver), 1u);
    EXPECT_TRUE(handedOver);
    // Both output pointers may be null.
    EXPECT_EQ(agent.sendPayload(request, nullptr, nullptr), 2u);
    // What send() answers is passed on as it is; handed over is handed over.
    sdk->setSendResults(TestPushSdkControl::SendResults::Zero);
    handedOver = false;
    // The return value 0 is ambiguous: it is also what a refused send gives. The handed-over flag
    // is what tells the two apart.
    EXPECT_EQ(agent.sendPayload(request, nullptr, &handedOver), 0u);
    EXPECT_TRUE(handedOver);
    sdk->setSendResults(TestPushSdkControl::SendResults::Counted);
    const QList<TestPushSdkSent> sent = sdk->sent();
    ASSERT_EQ(sent.size(), 3);
    EXPECT_EQ(sent[0].kind, 30);
    EXPECT_EQ(sent[0].flags, 0);
    EXPECT_EQ(size, sent[0].payload.size());
    // Sending the same request twice gives the same bytes.
    EXPECT_EQ(sent[0].payload, sent[1].payload);
    const auto payload = decodePayload(sent[0].payload);
    EXPECT_EQ(payload.header, request.header);
    EXPECT_EQ(QByteArray::fromStdString(payload.event_data), request.body);

    // Signing out reaches the agent through the account SDK's signal.
    ZoHostRuntime::accountSdk()->signOut();
    // The sign-out arrives through the event loop, hence the wait.
    ASSERT_TRUE(waitFor([&] { return !agent.isLoggedIn(); }));
    size = -7;
    // The channel is still attached, so the missing user alone is what stops this send.
    EXPECT_EQ(agent.sendPayload(request, &size, &handedOver), 0u);
    EXPECT_FALSE(handedOver);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(sdk->sent().size(), 3);
}

// Calling prepare() twice must not connect twice, or each signal would be counted two times below.
TEST_F(PushSdk, PrepareForwardsTheProxySignalsOnce)
{
    ZoAiChatAgent& agent = makeAgent();
    int statuses = 0;
    int loads = 0;
    int errors = 0;
    QObject::connect(&agent, &ZoAiChatAgent::sigStatusChanged, [&](int) { ++statuses; });
    QObject::connect(&agent, &ZoAiChatAgent::sigSdkLoad, [&] { ++loads; });
    QObject::connect(
        &agent, &ZoAiChatAgent::sigError, [&](const ai_notify::protocol::ErrorInfo&) { ++errors; });
    agent.prepare();
    agent.prepare();
    ASSERT_TRUE(biz->sdkProxy()->_loadLib());
    sdk->setStatus(4);
    sdk->raiseError(ai_notify::protocol::ErrorInfo {});
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(agent.status(), 4);
}

TEST_F(PushSdk, IntranetAgentTakesTheSessionAndIgnoresTheAccountSdk)
{
    profile().setValue(QStringLiteral("features/intranet"), true);
    profile().setValue(QStringLiteral("session/session_id"), QStringLiteral("sid-secret-intranet"));
    profile().setValue(QStringLiteral("session/user_id"), QStringLiteral("iu"));
    ZoHostRuntime::session()->useProfile();
    // With the account signed out, a signed-in agent can have its state from the intranet session
    // alone.
    ZoHostRuntime::accountSdk()->signOut();
    spin(5);
    ZoAiChatAgent& agent = makeAgent();
    agent.prepare();
    EXPECT_TRUE(agent.isLoggedIn());
    // No account hook was made: an account change does not reach the agent.
    signIn(QStringLiteral("u1"), QString());
    // Signing in and out again gives a connected agent a change to react to; one that listened to
    // the account would now count as signed out.
    ZoHostRuntime::accountSdk()->signOut();
    // Gives a queued notification time to arrive, since there is no event to wait for when nothing
    // should happen.
    spin(20);
    EXPECT_TRUE(agent.isLoggedIn());
}

} // namespace
