// The service objects: installing and removing them, the account SDK and its auth provider, the
// domain manager, the member service and the application object's lookups.
#include "host/iaccount.h"
#include "host/iauthprovider.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocoreapplication.h"
#include "host/zodcinfoc.h"
#include "host/zodomainmgr.h"
#include "host/zofpccomb.h"
#include "host/zolibraries.h"
#include "host/zomemberuser.h"
#include "host/zosession.h"
#include "hostfixture.h"

#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkRequest>
#include <functional>

namespace {

// Adds nothing to the common fixture and only gives these tests a suite name. They take the
// services from the application object or from the static getters, change the profile or the
// service, and ask again through the same pointers.
class ServicesTest : public HostTest
{
};

TEST_F(ServicesTest, TheApplicationIsTheHostApplicationWithEveryService)
{
    ZoCoreApplication* app = ZoCoreApplication::instance();
    ASSERT_NE(app, nullptr);
    EXPECT_NE(app->getAccountSDK(), nullptr);
    EXPECT_NE(app->getDomainMgr(), nullptr);
    EXPECT_NE(app->getDcInfo(), nullptr);
    EXPECT_NE(app->currentSession(), nullptr);
    EXPECT_NE(ZoFpccomb::getInstance(), nullptr);
    EXPECT_NE(ZoLibraries::getInstance(), nullptr);
    EXPECT_NE(ZoMemberUser::instance(), nullptr);
    // A QObject's thread decides where its queued slots run, so the account SDK has to live in the
    // application's thread.
    EXPECT_EQ(app->getAccountSDK()->thread(), app->thread());
}

TEST_F(ServicesTest, RemovingAServiceMakesOnlyItsGetterNull)
{
    // One row per service: the name for failure messages, the call that removes it, and a question
    // whether its getter still returns an object.
    struct Service
    {
        const char* name;
        std::function<void()> remove;
        std::function<bool()> present;
    };
    ZoCoreApplication* app = ZoCoreApplication::instance();
    ASSERT_NE(app, nullptr);
    // The lambdas keep the application pointer fetched above, so that object has to stay the same
    // while its services are removed and installed again.
    const std::vector<Service> table = {
        { "account sdk", &ZoHostRuntime::removeAccountSdk,
            [app] {
                return app->getAccountSDK() != nullptr;
            } },
        { "domain manager", &ZoHostRuntime::removeDomainMgr,
            [app] {
                return app->getDomainMgr() != nullptr;
            } },
        { "dc info", &ZoHostRuntime::removeDcInfo,
            [app] {
                return app->getDcInfo() != nullptr;
            } },
        { "session", &ZoHostRuntime::removeSession,
            [app] {
                return app->currentSession() != nullptr;
            } },
        { "fpccomb", &ZoHostRuntime::removeFpccomb,
            [] {
                return ZoFpccomb::getInstance() != nullptr;
            } },
        { "libraries", &ZoHostRuntime::removeLibraries,
            [] {
                return ZoLibraries::getInstance() != nullptr;
            } },
        { "member user", &ZoHostRuntime::removeMemberUser,
            [] {
                return ZoMemberUser::instance() != nullptr;
            } },
    };
    // For each row one service is removed and then all seven are asked. With i = 2 only "dc info"
    // may be gone, so a removal that takes a second service with it fails under that service's
    // name.
    for (size_t i = 0; i < table.size(); ++i) {
        // Each round needs all services in place before the removal. Otherwise the i != j checks
        // would fail because of an earlier round.
        reset();
        table[i].remove();
        for (size_t j = 0; j < table.size(); ++j)
            EXPECT_EQ(table[j].present(), i != j)
                << "removed " << table[i].name << ", asked " << table[j].name;
        // Installing the defaults must also work when only one service is missing and bring that
        // one back.
        ZoHostRuntime::installDefaultServices();
        EXPECT_TRUE(table[i].present()) << table[i].name;
    }
}

TEST_F(ServicesTest, AccountComesFromTheProfileUntilSetAndSignalsEveryChange)
{
    ZoAccountSdkProxy* sdk = ZoCoreApplication::instance()->getAccountSDK();
    EXPECT_EQ(sdk->getAccount(), nullptr); // empty profile: nobody

    // The SDK object already exists when these values are set, so it has to look at the profile
    // when asked and not just once at its creation.
    ZoHostProfile::instance().setValue(QStringLiteral("account/user_id"), QStringLiteral("u-1"));
    ZoHostProfile::instance().setValue(
        QStringLiteral("account/session_id"), QStringLiteral("sid-1"));
    ZoHostProfile::instance().setValue(
        QStringLiteral("account/fallback_text"), QStringLiteral("Ada's laptop"));
    // A null id asks for the current account, just as calling without an argument does.
    IAccount* first = sdk->getAccount(QString());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->userId(), QStringLiteral("u-1"));
    EXPECT_TRUE(
        first->isLoggedIn()); // a session id means signed in unless signed_in says otherwise
    EXPECT_EQ(first->sessionInfo().sessionId, QStringLiteral("sid-1"));
    EXPECT_EQ(first->userProfile().fallbackText, QStringLiteral("Ada's laptop"));
    // The explicit switch outranks the session id: sid-1 is still in the profile, but the account
    // counts as signed out and no longer shows it.
    ZoHostProfile::instance().setValue(QStringLiteral("account/signed_in"), false);
    EXPECT_FALSE(sdk->getAccount()->isLoggedIn());
    EXPECT_TRUE(sdk->getAccount()->sessionInfo().sessionId.isEmpty());

    // Counts the signals, so the checks can tell one signal for each change from none or several.
    struct Counter
    {
        int n = 0;
        int count() const { return n; }
    } changed;
    // The connection ends with this object. It is declared after the counter and therefore
    // destroyed first, so the lambda cannot run on a counter that is gone.
    QObject context;
    QObject::connect(
        sdk, &ZoAccountSdkProxy::currentAccountChanged, &context, [&changed] { ++changed.n; });
    // From here on the account set by the call hides the one in the profile, which still names
    // u-1.
    sdk->signIn(QStringLiteral("u-2"), QStringLiteral("sid-2"));
    EXPECT_EQ(changed.count(), 1);
    IAccount* second = sdk->getAccount();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->userId(), QStringLiteral("u-2"));
    EXPECT_EQ(second->sessionInfo().sessionId, QStringLiteral("sid-2"));
    // The earlier account object is still valid and has lost its session.
    EXPECT_EQ(first->userId(), QStringLiteral("u-1"));
    EXPECT_TRUE(first->sessionInfo().sessionId.isEmpty());
    // Looking up the old id returns the same object and not a copy, so pointers kept by callers
    // stay meaningful after a change of user.
    EXPECT_EQ(sdk->getAccount(QStringLiteral("u-1")), first);

    sdk->signIn(QStringLiteral("u-2"), QStringLiteral("sid-2")); // same user: still a change
    EXPECT_EQ(changed.count(), 2);
    // Signing out keeps the account and only ends its session, so getAccount() is not null.
    // Clearing removes the account itself, and then there is nobody, although the profile still
    // has a user.
    sdk->signOut();
    EXPECT_EQ(changed.count(), 3);
    ASSERT_NE(sdk->getAccount(), nullptr);
    EXPECT_FALSE(sdk->getAccount()->isLoggedIn());
    EXPECT_TRUE(sdk->getAccount()->sessionInfo().sessionId.isEmpty());
    sdk->clearCurrentAccount();
    EXPECT_EQ(changed.count(), 4);
    EXPECT_EQ(sdk->getAccount(), nullptr);
    // Gives up the account set by calls and returns to the profile, where u-1 is still stored.
    // This counts as a change and is signalled too.
    sdk->useProfile();
    EXPECT_EQ(changed.count(), 5);
    EXPECT_EQ(sdk->getAccount()->userId(), QStringLiteral("u-1"));
}

TEST_F(ServicesTest, GlobalProxySwitchOfTheAccountSdk)
{
    ZoAccountSdkProxy* sdk = ZoCoreApplication::instance()->getAccountSDK();
    // A missing key means off, and so does a name the profile does not know.
    EXPECT_FALSE(sdk->isEnable(QStringLiteral("enableGlobalNetworkProxy")));
    ZoHostProfile::instance().setValue(
        QStringLiteral("accountsdk/enableGlobalNetworkProxy"), QStringLiteral("true"));
    EXPECT_TRUE(sdk->isEnable(QStringLiteral("enableGlobalNetworkProxy")));
    EXPECT_FALSE(sdk->isEnable(QStringLiteral("somethingElse")));
}

TEST_F(ServicesTest, SessionCookieGoesOnlyToTheServicesOwnHosts)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    // The host is written with capitals here and in lower case in the requests below. Host names
    // do not depend on case, so the two must match.
    profile.setValue(
        QStringLiteral("domains/aiapichatserver"), QStringLiteral("https://AI.example.test/api"));
    profile.setValue(
        QStringLiteral("domains/aichatserver"), QStringLiteral("https://push.example.test:8443"));
    profile.setValue(QStringLiteral("domains/root"), QStringLiteral("http://plain.example.test"));
    ZoAccountSdkProxy* sdk = ZoCoreApplication::instance()->getAccountSDK();
    sdk->signIn(QStringLiteral("u-1"), QStringLiteral("sid-secret"));
    IAuthProvider* auth = sdk->getAuthProvider();
    ASSERT_NE(auth, nullptr);

    // A request address and whether the session cookie may be added to it.
    struct Case
    {
        const char* url;
        bool attached;
    };
    // The host must be equal as a whole. One refused address starts with a configured host and
    // another ends with one, so comparing only the beginning or the end would not do. The port is
    // ignored: push is configured with 8443 and matches without it. The scheme counts, as an https
    // service refuses http, and ws is refused even for a host configured with http.
    const Case cases[] = {
        { "https://ai.example.test/api/v1/chat", true },
        { "https://push.example.test/api/v2/connectors", true }, // same host, other port
        { "http://ai.example.test/x", false }, // configured https: never in clear text
        { "http://plain.example.test/x", true }, // configured http (e.g. a loopback test service)
        { "ws://plain.example.test/x", false },
        { "https://evil.example.test/api", false },
        { "https://ai.example.test.evil.test/api", false },
        { "https://sub.ai.example.test/api", false },
        { "https://example.test/", false },
        { "file:///etc/passwd", false },
        { "", false },
    };
    for (const Case& c : cases) {
        // A new request for each case, so that a cookie from the previous case cannot be taken for
        // one added now.
        QNetworkRequest request;
        const QUrl url(QString::fromLatin1(c.url));
        EXPECT_EQ(
            auth->attachAuthCookiesToRequest(request, QStringLiteral("POST"), url), c.attached)
            << c.url;
        // Qt keeps the parsed cookie header as a list of cookies. Without the header the
        // conversion gives an empty list, which is what the refused cases expect.
        const auto cookies
            = request.header(QNetworkRequest::CookieHeader).value<QList<QNetworkCookie>>();
        if (c.attached) {
            // Stops before at(0) is used on an empty list.
            ASSERT_EQ(cookies.size(), 1) << c.url;
            EXPECT_EQ(cookies.at(0).name(), QByteArray("qel_sid"));
            EXPECT_EQ(cookies.at(0).value(), QByteArray("sid-secret"));
        } else {
            EXPECT_TRUE(cookies.isEmpty()) << c.url;
        }
    }

    // An existing cookie header keeps its other cookies; a stale qel_sid is replaced.
    QNetworkRequest request;
    request.setHeader(QNetworkRequest::CookieHeader,
        QVariant::fromValue(
            QList<QNetworkCookie> { QNetworkCookie("a", "1"), QNetworkCookie("qel_sid", "old") }));
    EXPECT_TRUE(auth->attachAuthCookiesToRequest(
        request, QStringLiteral("GET"), QUrl(QStringLiteral("https://ai.example.test/"))));
    const auto cookies
        = request.header(QNetworkRequest::CookieHeader).value<QList<QNetworkCookie>>();
    // Two cookies and not three: the old qel_sid is taken out, a stays at position 0, and the new
    // session cookie is added at the end.
    ASSERT_EQ(cookies.size(), 2);
    EXPECT_EQ(cookies.at(0).name(), QByteArray("a"));
    EXPECT_EQ(cookies.at(1).value(), QByteArray("sid-secret"));

    // Signed out: nothing to attach.
    sdk->signOut();
    // A fresh request shows that no header is set at all after signing out, not even an empty one.
    QNetworkRequest after;
    EXPECT_FALSE(auth->attachAuthCookiesToRequest(
        after, QStringLiteral("GET"), QUrl(QStringLiteral("https://ai.example.test/"))));
    EXPECT_FALSE(after.header(QNetworkRequest::CookieHeader).isValid());
}

TEST_F(ServicesTest, CsrfTokenIsReadFromWholeCookiePairsOnly)
{
    ZoDomainMgr* domains = ZoCoreApplication::instance()->getDomainMgr();
    // A cookie text, the key to look for, and the value expected from it.
    struct Case
    {
        const char* cookie;
        const char* key;
        const char* expected;
    };
    // A plain text search would find csrf= inside xcsrf=bad and return bad; only a key at the
    // start of a pair counts, so the answer is good. The space after a semicolon may be missing,
    // and the key may be given with or without its equals sign. An empty value and a missing key
    // both give an empty text.
    const Case cases[] = {
        { "csrf=abc; qel_sid=1", "csrf=", "abc" },
        { "qel_sid=1;csrf=abc", "csrf=", "abc" },
        { "xcsrf=bad; csrf=good", "csrf=", "good" },
        { "xcsrf=bad", "csrf=", "" },
        { "csrf=", "csrf=", "" },
        { "", "csrf=", "" },
        { "csrf=abc", "csrf", "abc" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(domains->parseKeyFromCookie(QLatin1String(c.cookie), QLatin1String(c.key)),
            QLatin1String(c.expected))
            << c.cookie;
}

TEST_F(ServicesTest, UserTypeFollowsTheCurrentAccount)
{
    ZoMemberUser* member = ZoMemberUser::instance();
    ASSERT_NE(member, nullptr);
    // Without an account type in the profile the answer is 0.
    EXPECT_EQ(member->getUserType(true), 0);
    ZoHostProfile::instance().setValue(QStringLiteral("account/user_type"), 4);
    // The value just set is seen at once, so the type is looked up on each call and not
    // remembered.
    EXPECT_EQ(member->getUserType(true), 4);
    // An account set directly outranks the profile: the type becomes 7 although the profile still
    // says 4. The member service is not told about it and has to ask the account SDK.
    ZoAccountData d;
    d.userId = QStringLiteral("u-9");
    d.sessionId = QStringLiteral("s");
    d.signedIn = true;
    d.userType = 7;
    ZoCoreApplication::instance()->getAccountSDK()->setCurrentAccount(d);
    EXPECT_EQ(member->getUserType(true), 7);
}

TEST_F(ServicesTest, SessionRecordCanBeSetByTests)
{
    ZoSession* session = ZoCoreApplication::instance()->currentSession();
    UserInfo info;
    info.userId = QStringLiteral("intra-1");
    info.sessionId = QStringLiteral("s-1");
    info.cookie = QStringLiteral("csrf=t");
    // The second argument is the login state, which is stored beside the record and not derived
    // from it.
    session->setUserInfo(info, true);
    UserInfo out;
    session->fillUserInfo(out);
    EXPECT_TRUE(session->isLoggedIn());
    EXPECT_EQ(out.userId, QStringLiteral("intra-1"));
    EXPECT_EQ(out.cookie, QStringLiteral("csrf=t"));
    // Drops the record set above and reads the profile again, which has no session here.
    session->useProfile();
    // The variable still holds intra-1 from the first call, so filling has to overwrite fields
    // with empty values as well and not skip them.
    session->fillUserInfo(out);
    EXPECT_TRUE(out.userId.isEmpty());
    EXPECT_FALSE(session->isLoggedIn());
}

} // namespace
