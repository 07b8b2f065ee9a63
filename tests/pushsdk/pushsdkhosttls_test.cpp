// The plug-in trusts the CA file that the host profile names ([tls] ca_file), and nothing else
// beyond the system's authorities: in this program the test CA is never added to the process's
// default TLS configuration.
#include "host/zohostprofile.h"
#include "pushtestsupport.h"
#include "support/eventloop.h"

#include <gtest/gtest.h>
#include <memory>

using namespace pushtest;
using zoai::test::waitFor;

namespace {

// Runs the plug-in against a TLS gateway started in this process and checks that the host
// profile's CA setting decides whether it connects. A test sets the profile first, if it needs to,
// and then calls registerUser, which loads, wires and registers the manager. TearDown releases the
// manager and lets it settle before it removes the CA key and stops the server, so one test's
// setting does not reach the next.
class PushSdkHostTlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server = std::make_unique<zoai::refservice::ZoRefServer>(gatewayConfig());
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    void TearDown() override
    {
        if (manager)
            manager->release();
        EXPECT_TRUE(settle());
        ZoHostProfile::instance().remove(QStringLiteral("tls/ca_file"));
        server->stop();
    }

    void registerUser()
    {
        manager = loadManager();
        ASSERT_NE(manager, nullptr);
        receiver = std::make_unique<PushTestReceiver>();
        wireManager(manager, receiver.get());
        const AuthInfo info = authFor(server->connectorUrl());
        manager->registerAuth(&info);
    }

    std::unique_ptr<zoai::refservice::ZoRefServer> server;
    CloudNotifyManager* manager = nullptr;
    std::unique_ptr<PushTestReceiver> receiver;
};

TEST_F(PushSdkHostTlsTest, WithoutTheHostCaTheGatewayIsRefused)
{
    registerUser();
    ASSERT_TRUE(waitFor([&] { return !receiver->managerErrors.isEmpty(); }));
    EXPECT_EQ(receiver->managerErrors.first().type, 1);
    EXPECT_NE(manager->status(), 5);
    // The failed TLS handshake comes before any HTTP request, so the server has none to count.
    EXPECT_EQ(server->counters().connectorRequests, 0u);
}

TEST_F(PushSdkHostTlsTest, TheProfilesCaFileIsTrusted)
{
    // Set before registerUser, because registering starts the first connection.
    ZoHostProfile::instance().setValue(
        QStringLiteral("tls/ca_file"), QString(certDir() + QStringLiteral("/ca.pem")));
    registerUser();
    ASSERT_TRUE(waitFor([&] { return manager->status() == 5; })) << manager->status();
    EXPECT_TRUE(receiver->managerErrors.isEmpty());
}

} // namespace
