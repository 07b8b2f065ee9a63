// A push SDK that cannot be used: missing, without its entry point, or failing init(). Run once
// per case (ZOAI_TEST_PLUGIN_CASE = missing | noentry | initfail): the SDK is resolved at most
// once per process.
#include "api/sharedengine.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "longconnsupport.h"
#include "push/zoaichatagent.h"
#include "push/zoaipushbizsdk.h"
#include "push/zoaipushsdkproxy.h"
#include "support/eventloop.h"

#include <gtest/gtest.h>

using namespace zoai::test;

namespace {

const QByteArray kCase = qgetenv("ZOAI_TEST_PLUGIN_CASE");

TEST(PushSdkUnavailable, StatusStaysMinusOneAndRequestsEndByTheirTimeout)
{
    ASSERT_TRUE(kCase == "missing" || kCase == "noentry" || kCase == "initfail")
        << kCase.constData();
    profile().clear();
    ZoHostRuntime::installDefaultServices();
    ASSERT_TRUE(ZoHostRuntime::setPluginRoot(pluginRootOf(kCase.constData())));
    profile().setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
    profile().setValue(
        QStringLiteral("domains/aichatserver"), QStringLiteral("https://push.example.test"));
    ZoAccountData account;
    account.userId = QStringLiteral("u1");
    account.sessionId = QStringLiteral("sid-secret-1");
    account.signedIn = true;
    ZoHostRuntime::accountSdk()->setCurrentAccount(account);
    ZoHostRuntime::startLogCapture();

    const QSharedPointer<IZoAiChatClient> ref = sharedEngine();
    auto* engine = dynamic_cast<ZoAiChatClientImpl*>(ref.data());
    ASSERT_NE(engine, nullptr);
    QList<QJsonValue> results;
    QList<bool> finished;
    const auto callback = [&](QJsonValue v, bool f) {
        results.append(v);
        finished.append(f);
        return false;
    };
    const QJsonObject params { { QStringLiteral("component"), QStringLiteral("writer") },
        { QStringLiteral("timeout_ms"), 100 } };
    engine->request("chat", "ask", params, QJsonObject {}, callback);

    const QStringList lines = ZoHostRuntime::capturedLogLines();
    const QString loadFailure
        = QStringLiteral("ZoAiChatClient warning ZoAiPushSdkProxy::_loadLib load push sdk failure");
    const QString resolveFailure
        = QStringLiteral("ZoAiChatClient warning ZoAiPushSdkProxy::_loadLib resolve "
                         "CloudNotifyManagerInstance failure");
    EXPECT_EQ(lines.contains(loadFailure), kCase == "missing");
    EXPECT_EQ(lines.contains(resolveFailure), kCase == "noentry");

    ZoAiPushBizSdk* biz = ZoAiPushBizSdk::instance();
    ASSERT_NE(biz, nullptr);
    // The process-wide agent, which the engine took.
    ZoAiChatAgent* agent = agentInstance();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->status(), -1);
    EXPECT_EQ(biz->sdkProxy()->status(), -1);
    EXPECT_FALSE(agent->isAttached());
    // Marked registered all the same: later requests do not try again.
    EXPECT_TRUE(biz->isRegistered());

    // Never sent: the request ends by its time-out as not connected.
    ASSERT_TRUE(waitFor([&] { return results.size() == 1; }));
    EXPECT_TRUE(finished.first());
    EXPECT_EQ(results.first()
                  .toObject()
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("code"))
                  .toInt(),
        401);

    ZoHostRuntime::clearCapturedLogLines();
    engine->request("chat", "ask", params, QJsonObject {}, callback);
    EXPECT_TRUE(logLines(QStringLiteral("ZoAiPushBizSdkInstance::registerPush")).isEmpty());
    EXPECT_TRUE(logLines(QStringLiteral("_loadLib")).isEmpty());
    ASSERT_TRUE(waitFor([&] { return results.size() == 2; }));
    EXPECT_TRUE(engine->requestIds().isEmpty());

    // A library that loaded counts as loaded, whatever failed after: it is not resolved again.
    EXPECT_EQ(biz->sdkProxy()->_loadLib(), kCase != "missing");
    if (kCase != "missing") {
        TestPushSdkControl* sdk = pushSdk();
        ASSERT_NE(sdk, nullptr);
        EXPECT_EQ(sdk->counts().instanceCalls, kCase == "initfail" ? 1 : 0);
        EXPECT_EQ(sdk->counts().initCalls, kCase == "initfail" ? 1 : 0);
        EXPECT_EQ(sdk->counts().registerCalls, 0);
    }
    EXPECT_TRUE(logLines(QStringLiteral("sid-secret")).isEmpty());
    ZoHostRuntime::stopLogCapture();
}

} // namespace
