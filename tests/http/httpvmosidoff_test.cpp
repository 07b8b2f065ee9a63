// With "usingVmosidEnabled" off the client sets the session cookie itself. The setting is read
// once per process, so this runs as a program of its own.
#include "httptestsupport.h"

using namespace httptest;
using zoai::test::waitFor;

namespace {
class VmosidOff : public HttpFixture
{
};
} // namespace

TEST_F(VmosidOff, OneSessionCookieSetByTheClientAndKeptForTheProcess)
{
    ZoHostProfile::instance().setValue(QStringLiteral("common/usingVmosidEnabled"), false);
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{}})");
    };
    Recorder r;
    ask(r, params(QStringLiteral("v1"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].header("Cookie"), QByteArray("qel_sid=") + kSession);
    EXPECT_FALSE(logContains(QStringLiteral("attachAuthCookiesToRequest method")));

    // Turned back on, it still counts as off until the next start.
    ZoHostProfile::instance().setValue(QStringLiteral("common/usingVmosidEnabled"), true);
    Recorder again;
    ask(again, params(QStringLiteral("v2"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return again.done(); }));
    EXPECT_FALSE(logContains(QStringLiteral("attachAuthCookiesToRequest method")));
}
