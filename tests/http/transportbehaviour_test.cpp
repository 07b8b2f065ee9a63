// What the engine relies on from its network access manager, for each transport the host may
// choose: bytes readable as they arrive, abort and delete at any moment (from inside the reply's
// own signals too), connections kept alive, the proxy chosen per request, the request's own
// Cookie header, header fields that would inject others, and which requests curl serves.
#include "http/zohttpnetworkaccessmanager.h"
#include "support/countinglistener.h"
#include "transporttestsupport.h"
#include "tunnelproxy.h"

#include <QtCore/QTemporaryFile>
#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkCookieJar>
#include <QtNetwork/QNetworkProxy>
#include <memory>

using namespace httptest;
using namespace transporttest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

const QString kCert = QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem");
const QString kKey = QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key");

class TransportBehaviour : public HttpFixture, public ::testing::WithParamInterface<Transport>
{
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        useTransport(GetParam());
        manager = std::make_unique<ZoHttpNetworkAccessManager>();
        ASSERT_TRUE(target.start());
    }
    void TearDown() override
    {
        manager.reset();
        spin(20);
        HttpFixture::TearDown();
    }

    /// A server answer whose head and first line go out at once; the rest waits for release().
    static RawReply heldStream()
    {
        RawReply reply;
        reply.pieces.append(
            { "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"
              "data: first\n",
                false });
        reply.pieces.append({ "data: second\n", true });
        reply.close = true;
        return reply;
    }

    QNetworkReply* post(const QString& path, const QByteArray& body = "{}")
    {
        QNetworkRequest request = requestTo(target.baseUrl() + path);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return manager->post(request, body);
    }

    LoopbackHttpServer target;
    std::unique_ptr<ZoHttpNetworkAccessManager> manager;
};

/// Counts a reply's signals, and keeps counting after the reply is gone.
struct Signals
{
    int reads = 0;
    int errors = 0;
    int finished = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;

    void watch(QNetworkReply* reply)
    {
        QObject::connect(reply, &QNetworkReply::readyRead, [this] { ++reads; });
        QObject::connect(
            reply, &QNetworkReply::errorOccurred, [this](QNetworkReply::NetworkError e) {
                ++errors;
                error = e;
            });
        QObject::connect(reply, &QNetworkReply::finished, [this] { ++finished; });
    }
};

} // namespace

TEST_P(TransportBehaviour, BytesAreReadableAsTheyArrive)
{
    target.responder = [](const RawRequest&) {
        return heldStream();
    };
    QNetworkReply* reply = post(QStringLiteral("/stream"));
    EXPECT_EQ(qobject_cast<ZoCurlReply*>(reply) != nullptr, GetParam() == Transport::Curl);
    ASSERT_TRUE(waitFor([&] { return reply->canReadLine(); }));
    EXPECT_FALSE(reply->isFinished());
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
        QStringLiteral("text/event-stream"));
    EXPECT_EQ(reply->bytesAvailable(), 12);
    EXPECT_EQ(reply->readLine(), QByteArray("data: first\n"));
    EXPECT_FALSE(reply->canReadLine());
    EXPECT_EQ(reply->readAll(), QByteArray());
    target.release();
    ASSERT_TRUE(waitFor([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readAll(), QByteArray("data: second\n"));
    delete reply;
}

TEST_P(TransportBehaviour, AbortInsideReadyReadEndsTheReplyOnce)
{
    target.responder = [](const RawRequest&) {
        return heldStream();
    };
    QNetworkReply* reply = post(QStringLiteral("/abort"));
    Signals s;
    s.watch(reply);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { reply->abort(); });
    ASSERT_TRUE(waitFor([&] { return s.finished > 0; }));
    EXPECT_EQ(s.error, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(reply->errorString(), QStringLiteral("Operation canceled"));
    EXPECT_EQ(s.errors, 1);
    target.release();
    spin(100);
    EXPECT_EQ(s.finished, 1);
    EXPECT_EQ(s.reads, 1);
    reply->abort();
    EXPECT_EQ(s.finished, 1);
    delete reply;
}

TEST_P(TransportBehaviour, AbortRightAfterTheRequestEndsItOnce)
{
    if (GetParam() == Transport::Qt)
        GTEST_SKIP() << "Qt's own transport finishes such a request twice";
    target.responder = [](const RawRequest&) {
        return heldStream();
    };
    QNetworkReply* reply = post(QStringLiteral("/at-once"));
    Signals s;
    s.watch(reply);
    reply->abort();
    EXPECT_EQ(s.finished, 1);
    EXPECT_EQ(s.error, QNetworkReply::OperationCanceledError);
    target.release();
    spin(100);
    EXPECT_EQ(s.finished, 1);
    EXPECT_EQ(s.reads, 0);
    delete reply;
}

TEST_P(TransportBehaviour, DeleteInsideReadyReadAndTheManagerCarriesOn)
{
    target.responder = [](const RawRequest&) {
        return heldStream();
    };
    Signals s;
    QNetworkReply* reply = post(QStringLiteral("/delete"));
    s.watch(reply);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply] { delete reply; });
    ASSERT_TRUE(waitFor([&] { return s.reads > 0; }));
    target.release();
    spin(100);
    EXPECT_EQ(s.finished, 0);

    target.responder = {};
    QNetworkReply* next = post(QStringLiteral("/next"));
    ASSERT_TRUE(waitFor([&] { return next->isFinished(); }));
    EXPECT_EQ(next->readAll(), QByteArray("ok"));
    delete next;
}

TEST_P(TransportBehaviour, DeleteLaterInsideFinishedAfterReadingEverything)
{
    QByteArray read;
    bool gone = false;
    QNetworkReply* reply = post(QStringLiteral("/finished"));
    QObject::connect(reply, &QNetworkReply::destroyed, [&] { gone = true; });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&read, reply] {
        read = reply->readAll();
        reply->deleteLater();
    });
    ASSERT_TRUE(waitFor([&] { return gone; }));
    EXPECT_EQ(read, QByteArray("ok"));
}

TEST_P(TransportBehaviour, ManagerDeletedInsideOneReplyWhileAnotherRuns)
{
    // "/a" answers only when released, by then "/b" is half way through its stream.
    target.responder = [](const RawRequest& request) {
        if (!request.requestLine().contains("/a"))
            return heldStream();
        RawReply reply;
        reply.pieces.append({ "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of a", true });
        reply.close = true;
        return reply;
    };
    Signals first;
    Signals second;
    QNetworkReply* a = post(QStringLiteral("/a"));
    QNetworkReply* b = post(QStringLiteral("/b"));
    first.watch(a);
    second.watch(b);
    QObject::connect(a, &QNetworkReply::readyRead, a, [this] { manager.reset(); });
    ASSERT_TRUE(waitFor([&] { return second.reads > 0 && target.requests.size() == 2; }));
    target.release();
    ASSERT_TRUE(waitFor([&] { return !manager; }));
    spin(100);
    EXPECT_EQ(first.finished, 0);
    EXPECT_EQ(second.finished, 0);
}

TEST_P(TransportBehaviour, ConnectionKeptAliveForTheNextRequest)
{
    for (const bool tls : { false, true }) {
        LoopbackHttpServer keepAlive(tls ? kCert : QString(), tls ? kKey : QString());
        ASSERT_TRUE(keepAlive.start());
        for (int i = 0; i < 3; ++i) {
            QNetworkRequest request = requestTo(keepAlive.baseUrl() + QStringLiteral("/turn"));
            request.setHeader(
                QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            const QByteArray body = R"({"turn":)" + QByteArray::number(i) + '}';
            const Outcome o = send(*manager, request, &body);
            EXPECT_EQ(o.body, QByteArray("ok"));
        }
        ASSERT_EQ(keepAlive.requests.size(), 3);
        EXPECT_EQ(keepAlive.connections, 1) << (tls ? "https" : "http");
        EXPECT_EQ(keepAlive.requests[2].body, QByteArray(R"({"turn":2})"));
    }
}

TEST_P(TransportBehaviour, HttpsGoesThroughTheManagersProxyAsItWasAtTheRequest)
{
    TunnelProxy proxy;
    ASSERT_TRUE(proxy.start());
    LoopbackHttpServer secure(kCert, kKey);
    ASSERT_TRUE(secure.start());
    manager->setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.serverPort()));
    // Whatever the environment names, the manager's choice holds.
    qputenv("https_proxy", "http://127.0.0.1:9");
    const QByteArray body = "{}";
    const Outcome o
        = send(*manager, requestTo(secure.baseUrl() + QStringLiteral("/tunnel")), &body);
    qunsetenv("https_proxy");
    EXPECT_EQ(o.body, QByteArray("ok"));
    ASSERT_EQ(proxy.connectLines.size(), 1);
    EXPECT_EQ(proxy.connectLines[0],
        "CONNECT 127.0.0.1:" + QByteArray::number(secure.serverPort()) + " HTTP/1.1");
    ASSERT_EQ(secure.requests.size(), 1);

    manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const Outcome direct
        = send(*manager, requestTo(secure.baseUrl() + QStringLiteral("/direct")), &body);
    EXPECT_EQ(direct.body, QByteArray("ok"));
    EXPECT_EQ(proxy.connectLines.size(), 1);
}

TEST_P(TransportBehaviour, RequestsCookieHeaderIsNeverReplacedByAnAnswersCookie)
{
    target.responder = [](const RawRequest&) {
        return RawReply::text(200, "ok", { { "Set-Cookie", "lb=node-7; Path=/" } });
    };
    QNetworkRequest request = requestTo(target.baseUrl() + QStringLiteral("/cookie"));
    request.setHeader(QNetworkRequest::CookieHeader,
        QVariant::fromValue(QList<QNetworkCookie> { QNetworkCookie("qel_sid", "s-1") }));
    const QByteArray body = "{}";
    const Outcome first = send(*manager, request, &body);
    EXPECT_EQ(first.headers.value(0).second, QByteArray("lb=node-7; Path=/"));
    send(*manager, request, &body);
    ASSERT_EQ(target.requests.size(), 2);
    EXPECT_EQ(target.requests[1].header("Cookie"), QByteArray("qel_sid=s-1"));
    EXPECT_TRUE(manager->cookieJar()->cookiesForUrl(request.url()).isEmpty());
}

TEST_P(TransportBehaviour, FieldsThatWouldInjectOthersAreNeverSent)
{
    const struct
    {
        QByteArray field;
        QByteArray value;
    } rows[] = {
        { "X-Client-Component", "chat\r\nX-Injected: 1" },
        { "X-Client-Component", "chat\nX-Injected: 1" },
        { "X-Client-Component", QByteArray("chat\0tail", 9) },
        { "X-Injected:X-Client-Component", "chat" },
    };
    for (const auto& row : rows) {
        QNetworkRequest request = requestTo(target.baseUrl() + QStringLiteral("/inject"));
        request.setRawHeader(row.field, row.value);
        const QByteArray body = "{}";
        const Outcome o = send(*manager, request, &body);
        EXPECT_EQ(o.error, QNetworkReply::ProtocolInvalidOperationError) << row.value.constData();
        EXPECT_EQ(o.events, QStringList({ QStringLiteral("error"), QStringLiteral("finished") }));
    }
    EXPECT_TRUE(target.requests.isEmpty());
}

// Qt's transport would read a file: URL from the disk, or fetch an ftp: one; neither transport
// serves any scheme but http and https, and nothing is read or sent.
TEST_P(TransportBehaviour, OtherSchemesFailBeforeAnythingIsReadOrSent)
{
    QTemporaryFile local;
    ASSERT_TRUE(local.open());
    local.write("a local file");
    local.flush();
    zoai::test::CountingListener listener;
    ASSERT_TRUE(listener.isListening());
    const struct
    {
        QString url;
        const char* text;
    } rows[] = {
        { QUrl::fromLocalFile(local.fileName()).toString(), "Protocol \"file\" is unknown" },
        { QStringLiteral("ftp://127.0.0.1:%1/f").arg(listener.serverPort()),
            "Protocol \"ftp\" is unknown" },
        { QStringLiteral("data:,hello"), "Protocol \"data\" is unknown" },
    };
    for (const auto& row : rows) {
        const Outcome o = send(*manager, requestTo(row.url), nullptr);
        EXPECT_EQ(o.error, QNetworkReply::ProtocolUnknownError) << qPrintable(row.url);
        EXPECT_EQ(o.errorString, QLatin1String(row.text));
        EXPECT_TRUE(o.body.isEmpty()) << o.body.constData();
        EXPECT_EQ(o.events, QStringList({ QStringLiteral("error"), QStringLiteral("finished") }));
    }
    spin(100);
    EXPECT_EQ(listener.contacted, 0);
}

INSTANTIATE_TEST_SUITE_P(Both, TransportBehaviour,
    ::testing::Values(Transport::Curl, Transport::Qt),
    [](const ::testing::TestParamInfo<Transport>& row) {
        return std::string(row.param == Transport::Curl ? "curl" : "qt");
    });

namespace {

class TransportChoice : public HttpFixture
{
};

} // namespace

TEST_F(TransportChoice, CurlServesPlainGetAndPostAndLeavesTheRestToQt)
{
    LoopbackHttpServer target;
    ASSERT_TRUE(target.start());
    const QString base = target.baseUrl();
    const struct
    {
        const char* name;
        const char* setting;
        QNetworkAccessManager::Operation operation;
        QString url;
        bool redirects;
        bool curl;
    } rows[] = {
        { "post", "curl", QNetworkAccessManager::PostOperation, base + QStringLiteral("/p"), false,
            true },
        { "get_over_tls", "", QNetworkAccessManager::GetOperation,
            server->baseUrl() + QStringLiteral("/g"), false, true },
        { "unknown_setting_is_curl", "bogus", QNetworkAccessManager::GetOperation, base, false,
            true },
        { "qt_chosen", "qt", QNetworkAccessManager::PostOperation, base + QStringLiteral("/p"),
            false, false },
        { "put", "curl", QNetworkAccessManager::PutOperation, base + QStringLiteral("/p"), false,
            false },
        { "user_info", "curl", QNetworkAccessManager::GetOperation,
            QStringLiteral("http://user:secret@127.0.0.1:9/"), false, false },
        { "redirects_followed", "curl", QNetworkAccessManager::GetOperation, base, true, false },
    };
    ZoHttpNetworkAccessManager manager;
    for (const auto& row : rows) {
        ZoHostProfile::instance().setValue(
            QStringLiteral("http/transport"), QString::fromUtf8(row.setting));
        QNetworkRequest request = requestTo(row.url);
        if (row.redirects)
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply* reply = nullptr;
        switch (row.operation) {
        case QNetworkAccessManager::PostOperation:
            reply = manager.post(request, QByteArray("{}"));
            break;
        case QNetworkAccessManager::PutOperation:
            reply = manager.put(request, QByteArray("{}"));
            break;
        default:
            reply = manager.get(request);
            break;
        }
        EXPECT_EQ(qobject_cast<ZoCurlReply*>(reply) != nullptr, row.curl) << row.name;
        waitFor([&] { return reply->isFinished(); });
        delete reply;
    }
}

TEST_F(TransportChoice, CallerValueWithALineBreakNeverReachesTheWire)
{
    Recorder r;
    QJsonObject p = params(QStringLiteral("inj-1"), QStringLiteral("api/v1/chat"));
    p.insert(QStringLiteral("component"), QStringLiteral("chat\r\nX-Injected: 1"));
    ask(r, p);
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    // The request entry refuses it before any transport sees it; the transports refuse such a
    // header on their own too (see the wire tests).
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60005);
    EXPECT_TRUE(r.calls[0]
                    .data()
                    .value(QStringLiteral("msg"))
                    .toString()
                    .contains(QStringLiteral("component")))
        << qPrintable(r.calls[0].data().value(QStringLiteral("msg")).toString());
    EXPECT_TRUE(server->requests.isEmpty());
}

TEST_F(TransportChoice, CurlReplyGivenAnotherParentOutlivesItsManager)
{
    LoopbackHttpServer target;
    ASSERT_TRUE(target.start());
    target.responder = [](const RawRequest&) {
        RawReply reply;
        reply.pieces.append({ "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", false });
        reply.pieces.append({ "cd", true });
        return reply;
    };
    auto manager = std::make_unique<ZoHttpNetworkAccessManager>();
    QNetworkReply* reply = manager->get(requestTo(target.baseUrl() + QStringLiteral("/outlive")));
    ASSERT_NE(qobject_cast<ZoCurlReply*>(reply), nullptr);
    reply->setParent(nullptr);
    Signals s;
    s.watch(reply);
    ASSERT_TRUE(waitFor([&] { return s.reads > 0; }));
    manager.reset();
    target.release();
    spin(100);
    EXPECT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(s.finished, 0);
    EXPECT_EQ(reply->readAll(), QByteArray("ab"));
    delete reply;
}

// The curl transport stops reading from the network once a reply's read buffer is full, and goes
// on once it has been read: what waits unread stays bounded however much the server sends, and
// nothing is lost or repeated on the way. (Qt's transport takes no such bound: its HTTP replies
// ignore setReadBufferSize, which is why the answer handling bounds what waits in them itself.)
TEST_F(TransportChoice, CurlReadBufferBoundsWhatWaitsUnread)
{
    useTransport(Transport::Curl);
    LoopbackHttpServer target;
    ASSERT_TRUE(target.start());
    // Numbers one after the other: a piece lost or repeated on the way shows.
    QByteArray body;
    body.reserve(16 * 1024 * 1024 + 16);
    for (int i = 0; body.size() < 16 * 1024 * 1024; ++i)
        body.append(QByteArray::number(i)).append(',');
    target.responder = [&body](const RawRequest&) {
        return RawReply::text(200, body);
    };
    ZoHttpNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(requestTo(target.baseUrl() + QStringLiteral("/big")));
    constexpr qint64 kBound = qint64(256) * 1024;
    reply->setReadBufferSize(kBound);
    // Unread for a while: the server could have sent everything by now.
    spin(300);
    // One write of curl's may land beyond the bound before it stops.
    EXPECT_LE(reply->bytesAvailable(), kBound + qint64(64) * 1024);
    EXPECT_FALSE(reply->isFinished());
    QByteArray received;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { received += reply->read(8192); });
    received += reply->read(8192);
    ASSERT_TRUE(waitFor(
        [&] {
            received += reply->read(8192);
            return reply->isFinished() && reply->bytesAvailable() == 0;
        },
        30000));
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body);
    delete reply;
}

// The manager's own decoding (for a request that names no Accept-Encoding) takes gzip and deflate
// only, as Qt's does: curl would decode brotli, zstd or a chain of codings, however far they
// inflate; the reply fails instead, before any of it is read.
TEST_F(TransportChoice, CurlDecodesOnlyTheCodingsAskedFor)
{
    useTransport(Transport::Curl);
    LoopbackHttpServer target;
    ASSERT_TRUE(target.start());
    for (const QByteArray& coding :
        { QByteArray("br"), QByteArray("zstd"), QByteArray("gzip, gzip") }) {
        target.responder = [&coding](const RawRequest&) {
            return RawReply::text(200, "not decoded", { { "Content-Encoding", coding } });
        };
        ZoHttpNetworkAccessManager manager;
        const Outcome o
            = send(manager, requestTo(target.baseUrl() + QStringLiteral("/coded")), nullptr);
        EXPECT_TRUE(o.servedByCurl);
        EXPECT_EQ(o.error, QNetworkReply::ProtocolFailure) << coding.constData();
        EXPECT_TRUE(o.errorString.startsWith(QStringLiteral("content encoding [")))
            << qPrintable(o.errorString);
        EXPECT_TRUE(o.body.isEmpty());
    }
}
