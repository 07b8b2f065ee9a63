// The RSA key manager against a loopback HTTPS key service: parking, one fetch per batch, the
// answers it takes and refuses, the expiry timer, and the release of what was parked.
#include "host/zorsaencrypt.h"
#include "security/zoairsamanager.h"
#include "securitytestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <memory>
#include <vector>

namespace {

using securitytest::keyAnswer;
using securitytest::rsaKey;

// Path and query the manager appends to the service's base URL. The tests look for it in the
// request line and in the logged URL.
const char* const kPath = "/office/v5/commons/security/encryption/info?app_key=ai";

// One emission of sigPendingRequest as the test saw it. ids keeps the order of the emitted list;
// redo is true when a key was obtained, and message then stays empty.
struct Release
{
    QStringList ids;
    QString message;
    bool redo = false;
};

// Requests differ in their id alone, because the ids are what the tests compare to see which
// request came back in which release.
ZoAiChat::RequestInfo parked(const char* id)
{
    ZoAiChat::RequestInfo request;
    request.requestId = QString::fromLatin1(id);
    request.body = R"({"content":"hi"})";
    request.useHttp = true;
    request.apiPath = QStringLiteral("/api/v1/chat");
    request.apiMethod = QStringLiteral("post");
    return request;
}

// Records each release in arrival order, so a test can check both how many there were and what
// each one carried.
class KeyManager : public securitytest::KeyServiceFixture
{
protected:
    void SetUp() override
    {
        KeyServiceFixture::SetUp();
        makeManager(ZoAIRSAManager::kDefaultFetchTimeoutMs);
    }
    /// A manager whose releases the test collects.
    void makeManager(int fetchTimeoutMs)
    {
        // Replacing the pointer destroys the manager made by SetUp, together with its connection,
        // so a test may call this again to get another time-out. Releases recorded earlier stay in
        // the list.
        manager = std::make_unique<ZoAIRSAManager>(nullptr, fetchTimeoutMs);
        QObject::connect(manager.get(), &ZoAIRSAManager::sigPendingRequest, manager.get(),
            [this](
                const QList<ZoAiChat::RequestInfo>& requests, const QString& message, bool redo) {
                Release release { {}, message, redo };
                for (const ZoAiChat::RequestInfo& r : requests)
                    release.ids.append(r.requestId);
                releases.push_back(release);
                // Runs after the release was stored, but still inside the manager's signal, so a
                // hook can call back into the manager in the middle of a delivery.
                if (onRelease)
                    onRelease();
            });
    }
    void TearDown() override
    {
        // The manager goes before the base fixture is torn down, so no fetch of its own outlives
        // the set-up it was started in.
        manager.reset();
        KeyServiceFixture::TearDown();
    }

    // n is the total since the test began, not the number of further releases.
    bool waitForReleases(std::size_t n)
    {
        return zoai::test::waitFor([&] { return releases.size() >= n; });
    }
    // Parks one request and waits for the release it leads to.
    Release fetchOnce(const QByteArray& response, int status = 200)
    {
        // The answer is queued before the request is parked, because parking starts the fetch. A
        // test that already holds a valid key calls invalidate first.
        server.enqueue({ CannedTlsServer::response(status, response), 0 });
        const std::size_t before = releases.size();
        manager->handleRequestOnInvalidRSA(parked("r"));
        EXPECT_TRUE(waitForReleases(before + 1));
        // After a time-out this gives an empty Release with redo false, so the caller's own checks
        // run on harmless values instead of reading back() of an empty vector.
        return releases.size() > before ? releases.back() : Release {};
    }

    std::unique_ptr<ZoAIRSAManager> manager;
    std::vector<Release> releases;
    // Empty unless a test sets it.
    std::function<void()> onRelease;
};

// Walks through the status values the other tests rely on: -1 before any fetch, 1 while one is
// running, 0 with a valid key, and 2 after invalidate. A failed fetch also ends in 2.
TEST_F(KeyManager, RequestsParkedDuringAFetchShareItsRelease)
{
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer()), 0 });
    EXPECT_EQ(manager->status(), -1);
    EXPECT_FALSE(manager->isValid());
    manager->handleRequestOnInvalidRSA(parked("a"));
    EXPECT_EQ(manager->status(), 1);
    manager->handleRequestOnInvalidRSA(parked("b"));
    manager->handleRequestOnInvalidRSA(parked("c"));
    ASSERT_TRUE(waitForReleases(1));
    // Gives an unwanted second release or fetch time to show up before the counts are checked.
    zoai::test::spin(50);

    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].ids,
        (QStringList { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    EXPECT_TRUE(releases[0].redo);
    EXPECT_TRUE(releases[0].message.isEmpty());
    EXPECT_EQ(server.heads().size(), 1);
    EXPECT_EQ(manager->status(), 0);
    EXPECT_TRUE(manager->isValid());
    EXPECT_EQ(manager->rsaId(), QStringLiteral("key-1"));
    EXPECT_EQ(manager->publicKey(), rsaKey().publicKeyField());
    // The lifetime is in milliseconds; the log line checked below gives the same value as 3600s.
    EXPECT_EQ(manager->ttl(), 3600000);
    EXPECT_EQ(manager->pendingCount(), 0);

    const QByteArray head = server.heads().value(0);
    EXPECT_TRUE(head.startsWith(QByteArray("GET ") + kPath + " HTTP/1.1\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("\r\nX-Client-Request-ID: ")) << head.constData();

    const QStringList lines = logs();
    const QString url = server.baseUrl() + QString::fromLatin1(kPath);
    EXPECT_TRUE(lines.contains(info(QStringLiteral("ZoAIRSAManager::ZoAIRSAManager "))));
    EXPECT_TRUE(lines.contains(info(
        QStringLiteral("ZoAIRSAManager::handleRequestOnInvalidRSA rsa public key status: [-1]"))));
    // Requests b and c arrived while the fetch was running, so the line with status 1 appears
    // twice, and the one with -1 belongs to a.
    EXPECT_EQ(lines.count(info(QStringLiteral(
                  "ZoAIRSAManager::handleRequestOnInvalidRSA rsa public key status: [1]"))),
        2);
    EXPECT_TRUE(lines.contains(
        info(QStringLiteral("ZoAIRSAManager::request request url: [") + url + QLatin1String("]"))));
    EXPECT_TRUE(lines.contains(
        info(QStringLiteral("ZoAIRSAManager::onResponse expire time: [3600s] public key: [")
            + rsaKey().publicKeyField() + QLatin1String("]"))));
    EXPECT_TRUE(
        lines.contains(info(QStringLiteral("ZoAIRSAManager::dealPendingRequest deal with pending "
                                           "request, size: [3], deal way: [redo request]"))));
    // The request id in this line differs from run to run, so only the text before and after it is
    // compared.
    bool proxyLine = false;
    for (const QString& line : lines)
        proxyLine |= line.startsWith(info(QStringLiteral(
                         "ZoAIRSAManager::sendRequest globalProxy is disable, request_id: [")))
            && line.endsWith(QStringLiteral("], proxy: [type: 2, host: , port: 0]"));
    EXPECT_TRUE(proxyLine);

    // A valid key: nothing is parked and nothing fetched until it is invalidated.
    manager->invalidate();
    EXPECT_EQ(manager->status(), 2);
    EXPECT_FALSE(manager->isValid());
}

// One answer of the key service and the outcome expected from it. name becomes part of the test's
// name, so it has to be unique and made of letters, digits and underscores.
struct AnswerRow
{
    const char* name;
    int status;
    QByteArray body;
    bool redo;
    QByteArray message; ///< exact; "prefix*" matches the beginning
    qint64 ttl; ///< -1: not checked
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const AnswerRow& row, std::ostream* os)
{
    *os << row.name;
}

class KeyAnswers : public KeyManager, public ::testing::WithParamInterface<AnswerRow>
{
};

// Rebuilds the data object as compact text for the expected messages. QJsonObject sorts its keys,
// so {"ttl":1000,"public_key":"a2V5"} comes out as {"public_key":"a2V5","ttl":1000}. Without a
// data object the result is {}.
QByteArray dataText(const QByteArray& answer)
{
    return QJsonDocument(
        QJsonDocument::fromJson(answer).object().value(QStringLiteral("data")).toObject())
        .toJson(QJsonDocument::Compact);
}

// Each row must end its fetch with exactly one outcome: a redo with status 0 and a valid key, or
// an error with status 2 and none.
TEST_P(KeyAnswers, EndTheFetch)
{
    const AnswerRow& row = GetParam();
    const Release release = fetchOnce(row.body, row.status);
    EXPECT_EQ(release.ids, QStringList { QStringLiteral("r") });
    EXPECT_EQ(release.redo, row.redo);
    const QString expected = QString::fromUtf8(row.message);
    // The star is a mark for this test, not part of the message, so it is cut off before the
    // beginnings are compared.
    if (expected.endsWith(QLatin1Char('*'))) {
        EXPECT_TRUE(release.message.startsWith(expected.chopped(1)))
            << release.message.toStdString();
    } else {
        EXPECT_EQ(release.message, expected);
    }
    EXPECT_EQ(manager->status(), row.redo ? 0 : 2);
    EXPECT_EQ(manager->isValid(), row.redo);
    if (row.ttl >= 0) {
        EXPECT_EQ(manager->ttl(), row.ttl);
    }
    // The warning is looked for only in rows with an HTTP error status, and it has to carry the
    // same text as the release.
    if (!row.redo && row.status != 200) {
        bool warned = false;
        for (const QString& line : logs())
            warned |= line
                == warning(QStringLiteral("ZoAIRSAManager::onReplyFinished ") + release.message);
        EXPECT_TRUE(warned);
    }
}

// These answers serve twice in the table, as the body sent and, through dataText, as part of the
// expected message. They must stay above kAnswerRows, since objects in one source file are
// initialized in the order of their definition.
const QByteArray kZeroTtl = keyAnswer("0");
const QByteArray kNoId = R"({"code":0,"data":{"ttl":1000,"public_key":"a2V5"}})";
// The data is complete here, so nothing but the code can be the reason for the refusal.
const QByteArray kCodeSet
    = R"({"code":401,"msg":"no","data":{"ttl":1000,"id":"k","public_key":"a2V5"}})";
const QByteArray kNoCode = R"({"data":{"ttl":1000,"id":"k","public_key":"a2V5"}})";

// A missing code reads as 0, so answers without a usable data object are refused with "code: [0],
// data: [{}]". A refused answer can still leave its ttl in the manager: no_id fails, yet 1000 is
// expected, and a ttl that is not a number reads as 0.
const AnswerRow kAnswerRows[] = {
    { "valid", 200, keyAnswer(), true, "", 3600000 },
    { "ttl_as_decimal_text", 200, keyAnswer("\"5000\""), true, "", 5000 },
    { "no_code_is_success", 200, kNoCode, true, "", 1000 },
    { "ttl_zero", 200, kZeroTtl, false,
        QByteArray("invalid data in ttl or rsa id or public key, code: [0], data: ["
            + dataText(kZeroTtl) + "]"),
        0 },
    { "ttl_negative", 200, keyAnswer("-5"), false, "invalid data in ttl or rsa id or public key*",
        -5 },
    { "ttl_not_a_number", 200, keyAnswer("\"soon\""), false,
        "invalid data in ttl or rsa id or public key*", 0 },
    { "no_id", 200, kNoId, false,
        QByteArray("invalid data in ttl or rsa id or public key, code: [0], data: ["
            + dataText(kNoId) + "]"),
        1000 },
    { "code_not_zero", 200, kCodeSet, false,
        QByteArray("invalid response, code: [401], data: [" + dataText(kCodeSet) + "]"), -1 },
    { "no_data", 200, R"({"code":0,"msg":"ok"})", false, "invalid response, code: [0], data: [{}]",
        -1 },
    { "data_not_an_object", 200, R"({"code":0,"data":"x"})", false,
        "invalid response, code: [0], data: [{}]", -1 },
    { "not_json", 200, "<html>busy</html>", false, "invalid response, code: [0], data: [{}]", -1 },
    // An answer without a body still ends the fetch, as an answer without data.
    { "empty_body", 200, "", false, "invalid response, code: [0], data: [{}]", -1 },
    { "white_space_body", 200, " \r\n\t ", false, "invalid response, code: [0], data: [{}]", -1 },
    { "http_500", 500, "boom", false, "status: [500], err: [401: *", -1 },
    { "http_404", 404, "", false, "status: [404], err: [203: *", -1 },
};

// Names each test after its row, for example Service/KeyAnswers.EndTheFetch/ttl_zero, so that one
// row can be run by a filter.
INSTANTIATE_TEST_SUITE_P(Service, KeyAnswers, ::testing::ValuesIn(kAnswerRows),
    [](const ::testing::TestParamInfo<AnswerRow>& p) { return std::string(p.param.name); });

// The number after err is not the HTTP status: 500 is reported with 401 here, and 404 with 203 in
// the table above. Only the two ends of the message are compared, which leaves the error wording
// between them open.
TEST_F(KeyManager, HttpErrorMessageCarriesStatusCodeAndBody)
{
    const Release release = fetchOnce("{\"msg\":\"down\"}", 500);
    EXPECT_TRUE(release.message.startsWith(QStringLiteral("status: [500], err: [401: ")));
    EXPECT_TRUE(release.message.endsWith(QStringLiteral("], data: [{\"msg\":\"down\"}]")));
    EXPECT_TRUE(
        logs().contains(info(QStringLiteral("ZoAIRSAManager::dealPendingRequest deal with pending "
                                            "request, size: [1], deal way: [make error]"))));
}

TEST_F(KeyManager, NoServiceDomainFailsTheFetch)
{
    // With the domain manager gone the base is empty, so the logged URL is the bare path. The
    // answer queued by fetchOnce is never asked for, and the status in the message is blank
    // because no HTTP reply came.
    ZoHostRuntime::removeDomainMgr();
    const Release release = fetchOnce(keyAnswer());
    EXPECT_FALSE(release.redo);
    EXPECT_TRUE(release.message.startsWith(QStringLiteral("status: [], err: [")));
    EXPECT_TRUE(server.heads().isEmpty());
    EXPECT_TRUE(logs().contains(info(QStringLiteral("ZoAIRSAManager::request request url: [")
        + QString::fromLatin1(kPath) + QLatin1String("]"))));
}

// A key-service base of another scheme (a file: domain) is never fetched: the fetch fails on the
// next turn of the event loop, naming the scheme, as a failed reply would.
TEST_F(KeyManager, BaseOfAnotherSchemeIsNeverFetched)
{
    // Set after the manager was built, so this also shows that the base is looked up when a fetch
    // starts and not kept from construction.
    ZoHostProfile::instance().setValue(
        QStringLiteral("domains/aiapichatserverv5"), QStringLiteral("file:///etc"));
    manager->handleRequestOnInvalidRSA(parked("r"));
    // Still empty right after the call: the failure must not be delivered from inside it, or the
    // caller would be re-entered while it is parking.
    EXPECT_TRUE(releases.empty());
    ASSERT_TRUE(waitForReleases(1));
    EXPECT_FALSE(releases[0].redo);
    EXPECT_EQ(releases[0].message,
        QStringLiteral("status: [], err: [301: Protocol \"file\" is unknown], data: []"));
    EXPECT_EQ(manager->status(), 2);
    EXPECT_TRUE(server.heads().isEmpty());
}

// The answer is read as it comes and no further than 64 KiB; an error text quotes a few KiB of it.
TEST_F(KeyManager, AnswerIsBoundedAndQuotedCut)
{
    // 70 * 1024 = 71680 spaces put the key beyond the 65536 bytes that are read. JSON allows white
    // space in front, so read in full this would be a good answer, and the size alone makes it
    // fail.
    const Release tooLarge = fetchOnce(QByteArray(70 * 1024, ' ') + keyAnswer());
    EXPECT_EQ(tooLarge.message,
        QStringLiteral(
            "status: [200], err: [399: answer too large: more than 65536 bytes], data: []"));
    // 20480 bytes stay below the read limit, so the message can name the full length although it
    // quotes only the beginning.
    const QByteArray page(20 * 1024, 'e');
    const Release failed = fetchOnce(page, 502);
    EXPECT_TRUE(failed.message.startsWith(QStringLiteral("status: [502], err: [")));
    EXPECT_TRUE(failed.message.endsWith(QStringLiteral("... (cut, 20480 bytes)]")))
        << qPrintable(failed.message.right(80));
    // 4096 for the quoted part, with 200 to spare for the status, the error text and the note
    // about the cut.
    EXPECT_LT(failed.message.size(), 4096 + 200);
}

TEST_F(KeyManager, ExpiryWithAValidKeyInvalidatesIt)
{
    // 150 is in milliseconds: long enough to see the key valid first, short enough to wait for its
    // end.
    ASSERT_TRUE(fetchOnce(keyAnswer("150")).redo);
    EXPECT_TRUE(manager->isValid());
    ASSERT_TRUE(zoai::test::waitFor([&] { return !manager->isValid(); }));
    EXPECT_EQ(manager->status(), 2);
    EXPECT_TRUE(logs().contains(
        info(QStringLiteral("ZoAIRSAManager::onExpireTimeout rsa expire timer is trigger"))));
    EXPECT_EQ(releases.size(), 1u); // expiry alone fetches nothing
    EXPECT_EQ(server.heads().size(), 1);
}

// A lifetime beyond the timer's int milliseconds must not wrap into a short (or negative) one:
// 2^32 + 100 ms wraps to 100 ms.
TEST_F(KeyManager, LifetimeBeyondTheTimerRangeIsClamped)
{
    ASSERT_TRUE(fetchOnce(keyAnswer("4294967396")).redo);
    EXPECT_EQ(manager->ttl(), 4294967396LL);
    // Whole seconds, with the rest dropped: 4294967396 ms is logged as 4294967s.
    EXPECT_TRUE(logs().contains(
        info(QStringLiteral("ZoAIRSAManager::onResponse expire time: [4294967s] public key: [")
            + rsaKey().publicKeyField() + QLatin1String("]"))));
    // Four times the 100 ms of a wrapped lifetime, so a timer started with that value would have
    // fired by now.
    zoai::test::spin(400);
    EXPECT_TRUE(manager->isValid());
    // A second good answer restarts the timer with its own lifetime.
    manager->invalidate();
    ASSERT_TRUE(fetchOnce(keyAnswer("150")).redo);
    ASSERT_TRUE(zoai::test::waitFor([&] { return !manager->isValid(); }));
}

TEST_F(KeyManager, ExpiryDuringAFetchLeavesItInFlight)
{
    ASSERT_TRUE(fetchOnce(keyAnswer("150")).redo);
    // Marks the key invalid but leaves its timer running, which is what lets the old 150 ms expire
    // during the next fetch.
    manager->invalidate();
    // The delay of 1500 ms keeps the second fetch in flight well past the first key's expiry.
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer("3600000", "key-2")), 1500 });
    manager->handleRequestOnInvalidRSA(parked("late"));
    ASSERT_EQ(manager->status(), 1);
    const QString fired
        = info(QStringLiteral("ZoAIRSAManager::onExpireTimeout rsa expire timer is trigger"));
    ASSERT_TRUE(zoai::test::waitFor([&] { return logs().contains(fired); }));
    // Had the expiry changed the status to 2, a request arriving now would start another fetch
    // beside the running one.
    EXPECT_EQ(manager->status(), 1);
    ASSERT_TRUE(waitForReleases(2));
    EXPECT_EQ(releases[1].ids, QStringList { QStringLiteral("late") });
    EXPECT_TRUE(manager->isValid());
    EXPECT_EQ(manager->rsaId(), QStringLiteral("key-2"));
}

// invalidate during a fetch lets the next request start a second fetch; the first release takes
// everything parked, so the second fetch, failing, has nothing to release.
TEST_F(KeyManager, FailedFetchWithNothingParkedEmitsNothing)
{
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer()), 400 });
    server.enqueue({ CannedTlsServer::response(500, "later"), 1200 });
    manager->handleRequestOnInvalidRSA(parked("a"));
    // Canned answers are handed out in order of arrival, so the first request has to reach the
    // server before the second fetch starts; otherwise the two answers could change places.
    ASSERT_TRUE(zoai::test::waitFor([&] { return server.heads().size() == 1; }));
    manager->invalidate();
    manager->handleRequestOnInvalidRSA(parked("b"));
    // The second fetch is now running beside the first. Its answer comes after 1200 ms, the first
    // one's after 400.
    EXPECT_EQ(manager->status(), 1);
    ASSERT_TRUE(waitForReleases(1));
    EXPECT_EQ(releases[0].ids, (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    EXPECT_EQ(manager->status(), 0);
    // The late failure takes the status from 0 to 2, although the first fetch had brought a valid
    // key.
    ASSERT_TRUE(zoai::test::waitFor([&] { return manager->status() == 2; }));
    zoai::test::spin(50);
    EXPECT_EQ(releases.size(), 1u);
    EXPECT_EQ(server.heads().size(), 2);
    EXPECT_TRUE(
        logs().contains(info(QStringLiteral("ZoAIRSAManager::dealPendingRequest deal with pending "
                                            "request, size: [0], deal way: [make error]"))));
}

// A released request that must wait again (its key was refused at once) is parked anew while the
// release runs, and stays parked for the next fetch.
TEST_F(KeyManager, RequestParkedDuringTheReleaseWaitsForTheNextFetch)
{
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer()), 0 });
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer("3600000", "key-2")), 0 });
    onRelease = [this] {
        onRelease = nullptr;
        manager->invalidate();
        manager->handleRequestOnInvalidRSA(parked("again"));
    };
    manager->handleRequestOnInvalidRSA(parked("first"));
    // The second release comes only if the manager empties its parked list before it emits.
    // Clearing the list afterwards would drop "again", and this wait would time out.
    ASSERT_TRUE(waitForReleases(2));
    EXPECT_EQ(releases[0].ids, QStringList { QStringLiteral("first") });
    EXPECT_EQ(releases[1].ids, QStringList { QStringLiteral("again") });
    EXPECT_TRUE(releases[1].redo);
    EXPECT_EQ(manager->rsaId(), QStringLiteral("key-2"));
    EXPECT_EQ(server.heads().size(), 2);
}

// The parked requests wait without their own time-outs: a key service that never answers must
// still end the fetch.
TEST_F(KeyManager, SilentKeyServiceFailsTheFetch)
{
    // Replaces the default manager by one that gives up after 300 ms, far below the 20000 ms the
    // server holds its answer back.
    makeManager(300);
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer()), 20000 });
    manager->handleRequestOnInvalidRSA(parked("a"));
    ASSERT_TRUE(waitForReleases(1));
    EXPECT_EQ(releases[0].ids, QStringList { QStringLiteral("a") });
    EXPECT_FALSE(releases[0].redo);
    EXPECT_TRUE(releases[0].message.startsWith(QStringLiteral("status: [], err: [")))
        << releases[0].message.toStdString();
    EXPECT_EQ(manager->status(), 2);
}

TEST_F(KeyManager, DestroyedDuringAFetchDropsWhatIsParked)
{
    server.enqueue({ CannedTlsServer::keyResponse(keyAnswer()), 300 });
    manager->handleRequestOnInvalidRSA(parked("a"));
    // Waits until the request has reached the server, so that the manager is destroyed in the
    // middle of a fetch and not before it.
    ASSERT_TRUE(zoai::test::waitFor([&] { return server.heads().size() == 1; }));
    manager.reset();
    // Longer than the answer's delay of 300 ms, so a late reply would have had its chance to cause
    // a release.
    zoai::test::spin(500);
    EXPECT_TRUE(releases.empty());
    EXPECT_TRUE(logs().contains(info(QStringLiteral("ZoAIRSAManager::~ZoAIRSAManager "))));
}

// The login cookie: through the account SDK's auth provider by default, straight from the
// intranet session in intranet mode; never in a log line.
TEST_F(KeyManager, LoginCookieAndCsrfHeader)
{
    // The account and the intranet session get different ids, so the cookie in each request shows
    // which of the two it was taken from.
    ZoHostProfile::instance().setValue(QStringLiteral("account/user_id"), QStringLiteral("10001"));
    ZoHostProfile::instance().setValue(
        QStringLiteral("account/session_id"), QStringLiteral("sid-account-42"));
    ASSERT_TRUE(fetchOnce(keyAnswer()).redo);
    const QByteArray head = server.heads().value(0);
    EXPECT_TRUE(head.contains("\r\nCookie: qel_sid=sid-account-42")) << head.constData();
    EXPECT_FALSE(head.contains("X-CSRFToken"));
    EXPECT_TRUE(logs().contains(
        info(QStringLiteral("addSidCookie attachAuthCookiesToRequest method : GET, url: ")
            + server.baseUrl() + QString::fromLatin1(kPath) + QStringLiteral(", bRet: 1"))));
    EXPECT_TRUE(nothingLogged(QStringLiteral("sid-account-42")));

    ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), true);
    ZoHostProfile::instance().setValue(QStringLiteral("zocmc/HeaderContainsCsrf"), true);
    ZoHostProfile::instance().setValue(
        QStringLiteral("domains/root"), QString(server.baseUrl() + QStringLiteral("/portal")));
    ZoHostProfile::instance().setValue(
        QStringLiteral("session/session_id"), QStringLiteral("sid-intranet-7"));
    ZoHostProfile::instance().setValue(
        QStringLiteral("session/cookie"), QStringLiteral("csrf=tok-9; qel_sid=sid-intranet-7"));
    // The key from the first fetch is still valid and would prevent another one. Each fetch adds
    // one head, hence the indexes 1 and 2 below.
    manager->invalidate();
    ASSERT_TRUE(fetchOnce(keyAnswer()).redo);
    const QByteArray intranet = server.heads().value(1);
    // No "ai" domain: the root domain with "/wevdesk".
    EXPECT_TRUE(intranet.startsWith(QByteArray("GET /portal/wevdesk") + kPath + " HTTP/1.1\r\n"))
        << intranet.constData();
    EXPECT_TRUE(intranet.contains("\r\nCookie: qel_sid=sid-intranet-7")) << intranet.constData();
    // The token is the csrf entry of the session cookie set above, sent in a header of its own.
    EXPECT_TRUE(intranet.contains("\r\nX-CSRFToken: tok-9")) << intranet.constData();
    EXPECT_TRUE(nothingLogged(QStringLiteral("sid-intranet-7")));
    EXPECT_TRUE(nothingLogged(QStringLiteral("tok-9")));

    // Once an "ai" domain is set it is used in place of the root domain, and "/wevdesk" is not
    // added.
    ZoHostProfile::instance().setValue(
        QStringLiteral("domains/ai"), QString(server.baseUrl() + QStringLiteral("/ai")));
    manager->invalidate();
    ASSERT_TRUE(fetchOnce(keyAnswer()).redo);
    EXPECT_TRUE(
        server.heads().value(2).startsWith(QByteArray("GET /ai") + kPath + " HTTP/1.1\r\n"));
}

// publicKeyBody takes the Base64 form of a PEM text and returns what lies between the boundaries,
// whichever of the two labels they carry.
TEST(PublicKeyBody, BothPemLabelsGiveTheBase64Body)
{
    const securitytest::RsaKey& key = rsaKey();
    struct Case
    {
        const char* name;
        QByteArray pem;
    };
    const Case cases[] = { { "PUBLIC KEY", key.spkiPem }, { "RSA PUBLIC KEY", key.pkcs1Pem } };
    for (const Case& c : cases) {
        const QString body = publicKeyBody(QString::fromLatin1(c.pem.toBase64()));
        // The slice starts after the first line and ends at the closing boundary, so it keeps its
        // last line break. A key line AAAA is therefore expected as "\nAAAA\n\n".
        const int begin = c.pem.indexOf('\n') + 1;
        const int end = c.pem.lastIndexOf("-----END");
        // The boundaries go, the line breaks around them stay.
        EXPECT_EQ(body,
            QStringLiteral("\n") + QString::fromLatin1(c.pem.mid(begin, end - begin))
                + QStringLiteral("\n"))
            << c.name;
        EXPECT_FALSE(body.contains(QLatin1String("-----"))) << c.name;
        QString wrapped;
        // Comparing text would not show that the body still works as a key, so it wraps a short
        // text here and the private key has to recover it.
        ASSERT_TRUE(ZoRsaEncrypt::rsaEncrypt(body, "{\"nonce\":\"n\"}", wrapped)) << c.name;
        EXPECT_EQ(key.decrypt(wrapped.toLatin1()), QByteArray("{\"nonce\":\"n\"}")) << c.name;
    }
    // Case-sensitive: a lower-case boundary is key text as far as this function knows.
    const QByteArray lower = "-----begin public key-----\nAAAA\n";
    // With no boundary recognized, the decoded text comes back whole, dashes included.
    EXPECT_EQ(publicKeyBody(QString::fromLatin1(lower.toBase64())), QString::fromLatin1(lower));
    EXPECT_TRUE(publicKeyBody(QString()).isEmpty());
}

} // namespace
