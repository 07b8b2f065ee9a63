// Under a plain QCoreApplication the host runtime attaches itself on first use: the services are
// there without a host application object, and the free functions answer from the profile.
#include "host/vmolite.h"
#include "host/zocmc.h"
#include "host/zocoreapplication.h"
#include "host/zofpccomb.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zolibraries.h"
#include "host/zomemberuser.h"
#include "host/zortinfo.h"
#include "host/zoxlogger.h"

#include <QtCore/QDir>
#include <gtest/gtest.h>

namespace {

TEST(PlainApplication, EveryServiceIsThereWithoutTheHostApplicationObject)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(ZoCoreApplication::instance(), nullptr);
    EXPECT_NE(ZoCoreApplication::getAccountSDK(), nullptr);
    EXPECT_NE(ZoCoreApplication::getDomainMgr(), nullptr);
    EXPECT_NE(ZoCoreApplication::getDcInfo(), nullptr);
    EXPECT_NE(ZoCoreApplication::currentSession(), nullptr);
    EXPECT_NE(ZoFpccomb::getInstance(), nullptr);
    EXPECT_NE(ZoLibraries::getInstance(), nullptr);
    EXPECT_NE(ZoMemberUser::instance(), nullptr);
    EXPECT_EQ(ZoCoreApplication::getAccountSDK(), ZoHostRuntime::accountSdk());
}

TEST(PlainApplication, FreeFunctionsAnswerFromTheProfile)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    EXPECT_EQ(zort::appName(), QStringLiteral("zoai"));
    EXPECT_FALSE(vmolite::isSupported(0x40000));
    profile.setValue(QStringLiteral("features/intranet"), true);
    profile.setValue(QStringLiteral("zocmc/AiIntranetEncry"), QStringLiteral("on"));
    EXPECT_TRUE(vmolite::isSupported(0x40000));
    EXPECT_TRUE(zort::zocmc::support(QStringLiteral("AiIntranetEncry")));
    ZoHostRuntime::startLogCapture();
    ZoxLogger::writeInfo(QStringLiteral("ZoAiChatClient"), QStringLiteral("plain"));
    EXPECT_EQ(ZoHostRuntime::capturedLogLines(),
        QStringList { QStringLiteral("ZoAiChatClient info plain") });
    profile.clear();
}

TEST(PlainApplication, RemovedServicesStayRemovedUntilInstalledAgain)
{
    ASSERT_NE(ZoLibraries::getInstance(), nullptr); // attached by now, whatever ran before
    ZoHostRuntime::removeAllServices();
    // Attached once per application object: a later getter does not bring them back.
    EXPECT_EQ(ZoLibraries::getInstance(), nullptr);
    EXPECT_EQ(ZoCoreApplication::getDomainMgr(), nullptr);
    ZoHostRuntime::installDefaultServices();
    EXPECT_NE(ZoFpccomb::getInstance(), nullptr);
    EXPECT_NE(ZoLibraries::getInstance(), nullptr);
    // The plug-in roots are the application's and the library's folders, not the working one.
    const QStringList roots = ZoLibraries::pluginRoots();
    ASSERT_FALSE(roots.isEmpty());
    EXPECT_EQ(roots.first(), QCoreApplication::applicationDirPath());
}

} // namespace
