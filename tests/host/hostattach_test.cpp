// The host runtime follows the application object, whatever its class: it attaches itself on the
// first use while one exists (services and the profile's CA) and goes away with it. Each test makes
// its own plain QCoreApplication; main() makes none.
#include "host/zoaccountsdkproxy.h"
#include "host/zocoreapplication.h"
#include "host/zodomainmgr.h"
#include "host/zofpccomb.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zolibraries.h"
#include "host/zomemberuser.h"

#include <QtCore/QThread>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

int appArgc = 1;
char appName[] = "host_attach_test";
char* appArgv[] = { appName, nullptr };

// Every service getter, with whether it answered.
struct Lookup
{
    const char* name;
    bool (*present)();
};
const Lookup kLookups[] = {
    { "account sdk",
        [] {
            return ZoCoreApplication::getAccountSDK() != nullptr;
        } },
    { "domain manager",
        [] {
            return ZoCoreApplication::getDomainMgr() != nullptr;
        } },
    { "dc info",
        [] {
            return ZoCoreApplication::getDcInfo() != nullptr;
        } },
    { "session",
        [] {
            return ZoCoreApplication::currentSession() != nullptr;
        } },
    { "fpccomb",
        [] {
            return ZoFpccomb::getInstance() != nullptr;
        } },
    { "libraries",
        [] {
            return ZoLibraries::getInstance() != nullptr;
        } },
    { "member user",
        [] {
            return ZoMemberUser::instance() != nullptr;
        } },
};

void expectAll(bool present)
{
    for (const Lookup& l : kLookups)
        EXPECT_EQ(l.present(), present) << l.name;
}

TEST(HostAttach, ServicesAndTrustComeAndGoWithTheApplicationObject)
{
    const QString caFile = QStringLiteral(ZOHOST_TEST_DATA_DIR "/test-ca.pem");
    const QSslCertificate ca = QSslCertificate::fromPath(caFile).value(0);
    ASSERT_FALSE(ca.isNull());
    ZoHostProfile::instance().setValue(QStringLiteral("tls/ca_file"), caFile);

    expectAll(false); // no application object: nothing to attach to
    {
        QCoreApplication app(appArgc, appArgv);
        EXPECT_EQ(ZoCoreApplication::instance(), nullptr);
        EXPECT_FALSE(QSslConfiguration::defaultConfiguration().caCertificates().contains(ca));
        expectAll(true);
        EXPECT_TRUE(QSslConfiguration::defaultConfiguration().caCertificates().contains(ca));
        ZoHostRuntime::removeDomainMgr();
        EXPECT_EQ(ZoCoreApplication::getDomainMgr(), nullptr); // stays removed
    }
    expectAll(false);
    {
        // A later application object gets a full set again.
        QCoreApplication app(appArgc, appArgv);
        expectAll(true);
    }
    expectAll(false);
    ZoHostProfile::instance().clear();
}

TEST(HostAttach, FirstUseOnOtherThreadsGivesServicesOfTheApplicationThread)
{
    QCoreApplication app(appArgc, appArgv);
    // Several threads ask at once before anyone else has: each must find every service, none
    // half installed, and the services must belong to the application thread, not to the
    // short-lived thread that happened to attach.
    std::atomic<bool> go { false };
    std::atomic<int> complete { 0 };
    std::vector<QObject*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            bool all = true;
            for (const Lookup& l : kLookups)
                all = l.present() && all;
            if (all)
                ++complete;
            seen[i] = ZoCoreApplication::getDomainMgr();
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(complete.load(), static_cast<int>(seen.size()));
    for (QObject* object : seen) {
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object, seen.front());
        EXPECT_EQ(object->thread(), app.thread());
    }
    EXPECT_EQ(ZoCoreApplication::getAccountSDK()->thread(), app.thread());
    EXPECT_EQ(ZoLibraries::getInstance()->thread(), app.thread());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ZoHostProfile::instance().clear();
    return RUN_ALL_TESTS();
}
