// The process-wide push registration is given back as soon as the application's event loop has
// ended, before the application object is destroyed: the push SDK's own threads call into that
// object, and only then do the deferred deletions that end them still run. This program has its
// own main: the checks run after exec() has returned, with the application object still there.
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocoreapplication.h"
#include "longconnsupport.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QTimer>
#include <gtest/gtest.h>

using namespace zoai::test;

namespace {

TestPushSdkControl* g_sdk = nullptr;
bool g_registered = false;

} // namespace

TEST(EventLoopEnd, PushRegistrationIsGivenBackBeforeTheApplicationGoes)
{
    ASSERT_NE(g_sdk, nullptr);
    ASSERT_TRUE(g_registered);
    EXPECT_EQ(ZoAiPushBizSdk::instance(), nullptr);
    EXPECT_EQ(g_sdk->counts().unregisterCalls, 1);
    EXPECT_EQ(g_sdk->counts().releaseCalls, 1);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    profile().clear();
    ZoCoreApplication app(argc, argv);
    ZoHostRuntime::setPluginRoot(pluginRootOf("normal"));
    profile().setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
    profile().setValue(
        QStringLiteral("domains/aichatserver"), QStringLiteral("https://push.example.test"));
    ZoAccountData account;
    account.userId = QStringLiteral("u1");
    account.sessionId = QStringLiteral("sid-1");
    account.signedIn = true;
    ZoHostRuntime::accountSdk()->setCurrentAccount(account);

    QTimer::singleShot(0, &app, [&app] {
        g_sdk = pushSdk();
        if (g_sdk)
            g_sdk->reset();
        if (ZoAiPushBizSdk* registration = ZoAiPushBizSdk::instance()) {
            registration->registerPush();
            g_registered = registration->isRegistered();
        }
        app.quit();
    });
    app.exec();
    return RUN_ALL_TESTS();
}
