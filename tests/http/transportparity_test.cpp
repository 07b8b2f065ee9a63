// The libcurl transport next to Qt's own, request by request: the same request puts the same
// bytes on the wire, the same answer reads the same, the same failure has the same error.
#include "host/zohosttls.h"
#include "http/zohttpnetworkaccessmanager.h"
#include "support/zlibpack.h"
#include "transporttestsupport.h"

#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <zlib.h>

using namespace httptest;
using namespace transporttest;

namespace {

const QString kCert = QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem");
const QString kKey = QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key");

/// Both transports side by side: Qt's own manager as it comes, and the client's manager on curl.
class TransportParity : public HttpFixture
{
protected:
    // The transport is chosen after the fixture's own set-up, so that set-up cannot replace the
    // choice. The setting concerns the client's manager; the plain Qt manager beside it stays on
    // Qt's transport.
    void SetUp() override
    {
        HttpFixture::SetUp();
        useTransport(Transport::Curl);
    }

    QNetworkAccessManager qt;
    ZoHttpNetworkAccessManager curl;
};

// Rows keep their fields in a vector and not in a map, because the order in which they are set is
// part of what is compared.
struct Field
{
    const char* name;
    const char* value;
};

struct WireCase
{
    const char* name;
    // False sends a GET; the row's body is then not used and the server must see an empty one.
    bool post;
    const char* path;
    std::vector<Field> fields;
    bool sessionCookie;
    QByteArray body;
    bool tls;
};

class WireParity : public TransportParity, public ::testing::WithParamInterface<WireCase>
{
};

// An empty field goes out as "Name:" from curl and "Name: " from Qt: the same empty value.
QList<QByteArray> trimmedLines(const RawRequest& request)
{
    // trimmed() takes blanks off the two ends of a line only: "X-Empty: " becomes "X-Empty:",
    // while blanks after the colon of a filled field or inside its value are still compared. The
    // raw head of the request stays as it came, for the failure message.
    QList<QByteArray> lines = request.headerLines();
    for (QByteArray& line : lines)
        line = line.trimmed();
    return lines;
}

} // namespace

// Both requests go to one server, so the port in their Host fields is the same. send() waits for
// the end of a reply before it returns, which fixes the order: entry 0 is Qt's request and entry 1
// is curl's.
TEST_P(WireParity, SameBytesOnTheWire)
{
    const WireCase& c = GetParam();
    LoopbackHttpServer target(c.tls ? kCert : QString(), c.tls ? kKey : QString());
    ASSERT_TRUE(target.start());
    QNetworkRequest request = requestTo(target.baseUrl() + QLatin1String(c.path));
    for (const Field& f : c.fields)
        request.setRawHeader(f.name, f.value);
    if (c.sessionCookie)
        request.setHeader(QNetworkRequest::CookieHeader,
            QVariant::fromValue(QList<QNetworkCookie> { QNetworkCookie("qel_sid", "s-1") }));

    // A null pointer means GET to send(), while a pointer to an empty array is still a POST. The
    // empty_post row depends on that difference.
    const Outcome byQt = send(qt, request, c.post ? &c.body : nullptr);
    const Outcome byCurl = send(curl, request, c.post ? &c.body : nullptr);
    // Stops the test before the indexing below if a request is missing, and also catches a
    // transport that sent its request twice.
    ASSERT_EQ(target.requests.size(), 2);
    // Without this check a client's manager that used Qt's transport would be compared with Qt
    // itself, and every line below would pass.
    EXPECT_TRUE(byCurl.servedByCurl);
    const RawRequest& a = target.requests[0];
    const RawRequest& b = target.requests[1];
    EXPECT_EQ(b.requestLine(), a.requestLine());
    EXPECT_EQ(trimmedLines(b), trimmedLines(a)) << a.head.constData() << b.head.constData();
    EXPECT_EQ(b.body, a.body);
    // Compared with the row as well as with Qt, so that two transports losing the body in the same
    // way cannot pass.
    EXPECT_EQ(b.body, c.post ? c.body : QByteArray());
    // By default libcurl adds "Expect: 100-continue" to large POST bodies. The large_post row
    // sends 2 << 20 = 2097152 bytes to reach that case.
    EXPECT_FALSE(b.hasHeader("Expect"));
    EXPECT_EQ(byCurl.body, QByteArray("ok"));
}

// No row states the expected head: whatever Qt sends is the expectation, including its default
// fields and what it makes of dot segments, escapes and the fragment. The callers_own_defaults_win
// row sets fields that a transport would otherwise fill in by itself.
INSTANTIATE_TEST_SUITE_P(Table, WireParity,
    ::testing::Values(
        WireCase { "json_post_with_fields_in_set_order", true, "/api/v1/chat",
            { { "X-Client-Request-ID", "r-1" }, { "x-lower-case", "v" },
                { "Content-Type", "application/json" }, { "Authorization", "QEL:AK:sig" },
                { "X-Empty", "" }, { "X-Spaced", "  inner  value " } },
            true, R"({"question":"hi"})", false },
        WireCase { "post_without_content_type_gets_qts_default", true, "/api/v5/chat",
            { { "X-Encryption-Algorithm", "AESGCM" } }, false, "c2VhbGVk", false },
        WireCase { "empty_post", true, "/p", {}, false, QByteArray(), false },
        WireCase { "get_with_query_and_dot_segments", false, "/a/./b/../c%20d?x=1&y=%2F#frag",
            { { "Accept", "text/event-stream" } }, true, QByteArray(), false },
        WireCase { "callers_own_defaults_win", true, "/d",
            { { "User-Agent", "suite/1" }, { "Accept-Language", "de" },
                { "Accept-Encoding", "identity" }, { "Connection", "keep-alive" },
                { "Content-Type", "text/plain" } },
            false, "text", false },
        WireCase { "large_post_without_expect", true, "/big",
            { { "Content-Type", "application/json" } }, false, QByteArray(2 << 20, 'x'), false },
        WireCase { "over_tls", true, "/api/v1/chat",
            { { "X-Client-Request-ID", "r-2" }, { "Content-Type", "application/json" } }, true,
            R"({"q":1})", true }),
    [](const ::testing::TestParamInfo<WireCase>& row) { return std::string(row.param.name); });

namespace {

struct AnswerCase
{
    const char* name;
    QByteArray response; ///< everything the server sends; it then closes the connection
    QByteArray expectedBody;
    int expectedStatus; ///< 0: none
    QNetworkReply::NetworkError expectedError;
};

class AnswerParity : public TransportParity, public ::testing::WithParamInterface<AnswerCase>
{
};

// head must end with the line break of its last field and without the blank line, which is added
// here. The length counts the bytes as sent: "{}" gives "Content-Length: 2", and a gzip body gives
// its compressed size.
QByteArray withLength(QByteArray head, const QByteArray& body)
{
    return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray kPlain = R"({"code":0,"data":{"content":"compressed words words words"}})";

} // namespace

// The server answers both transports with the same raw bytes. The curl outcome is held first
// against the table and then against Qt's, so a failure shows whether curl left the table or the
// two transports differ.
TEST_P(AnswerParity, SameReplyForTheSameAnswer)
{
    const AnswerCase& c = GetParam();
    LoopbackHttpServer target;
    ASSERT_TRUE(target.start());
    target.responder = [&](const RawRequest&) {
        RawReply reply;
        reply.pieces.append({ c.response, false });
        // The close is part of several answers: it ends the body that has no length, and it cuts
        // off the one that announces 100 bytes and sends 10.
        reply.close = true;
        return reply;
    };
    const QNetworkRequest request = requestTo(target.baseUrl() + QStringLiteral("/answer"));
    const QByteArray body = "{}";
    const Outcome byQt = send(qt, request, &body);
    const Outcome byCurl = send(curl, request, &body);

    EXPECT_EQ(byCurl.body, c.expectedBody);
    EXPECT_EQ(byCurl.error, c.expectedError);
    // An answer that never came leaves the status attribute invalid; it is mapped to the table's
    // 0.
    EXPECT_EQ(byCurl.status.isValid() ? byCurl.status.toInt() : 0, c.expectedStatus);
    EXPECT_EQ(byCurl.body, byQt.body);
    EXPECT_EQ(byCurl.status, byQt.status);
    EXPECT_EQ(byCurl.reason, byQt.reason);
    EXPECT_EQ(byCurl.error, byQt.error);
    EXPECT_EQ(byCurl.errorString, byQt.errorString);
    // The pairs are compared as a list, so the order of the fields and the handling of repeated
    // ones count too.
    EXPECT_EQ(byCurl.headers, byQt.headers);
    // send() folds reads that follow each other into one "read", so the lists do not depend on how
    // the body was split on arrival.
    EXPECT_EQ(byCurl.events, byQt.events);
    EXPECT_EQ(byCurl.finishedCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerParity,
    ::testing::Values(
        AnswerCase { "repeated_fields_and_cookies",
            withLength("HTTP/1.1 200 OK\r\nX-Dup: 1\r\nSet-Cookie: a=1; Path=/\r\nX-Dup: 2\r\n"
                       "Set-Cookie: b=2\r\nContent-Type: application/json\r\n",
                R"({"ok":true})"),
            R"({"ok":true})", 200, QNetworkReply::NoError },
        AnswerCase { "gzip_decoded_and_its_length_dropped",
            withLength("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n",
                zoai::test::zlibPack(kPlain, 15 + 16, Z_BEST_SPEED)),
            kPlain, 200, QNetworkReply::NoError },
        AnswerCase { "deflate_decoded",
            withLength(
                "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n", qCompress(kPlain).mid(4)),
            kPlain, 200, QNetworkReply::NoError },
        AnswerCase { "chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
            "world\r\n0\r\n\r\n",
            "hello world", 200, QNetworkReply::NoError },
        AnswerCase { "until_close_without_length",
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest", "rest", 200,
            QNetworkReply::NoError },
        AnswerCase { "not_found_body_still_readable",
            withLength("HTTP/1.1 404 Not Found\r\n", R"({"code":404})"), R"({"code":404})", 404,
            QNetworkReply::ContentNotFoundError },
        AnswerCase { "server_error", withLength("HTTP/1.1 500 Internal Server Error\r\n", "{}"),
            "{}", 500, QNetworkReply::InternalServerError },
        AnswerCase { "unlisted_server_error", withLength("HTTP/1.1 502 Bad Gateway\r\n", ""), "",
            502, QNetworkReply::UnknownServerError },
        AnswerCase { "unauthorized", withLength("HTTP/1.1 401 Unauthorized\r\n", "no"), "no", 401,
            QNetworkReply::AuthenticationRequiredError },
        AnswerCase { "redirect_not_followed",
            withLength("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n", ""), "", 302,
            QNetworkReply::NoError },
        AnswerCase { "interim_answer_skipped",
            "HTTP/1.1 100 Continue\r\n\r\n" + withLength("HTTP/1.1 200 OK\r\n", "after"), "after",
            200, QNetworkReply::NoError },
        AnswerCase { "closed_inside_the_body",
            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", "only ten b", 200,
            QNetworkReply::RemoteHostClosedError },
        AnswerCase { "closed_without_an_answer", "", "", 0, QNetworkReply::RemoteHostClosedError }),
    [](const ::testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

TEST_F(TransportParity, RedirectTargetIsReportedNotFollowed)
{
    LoopbackHttpServer target;
    ASSERT_TRUE(target.start());
    target.responder = [](const RawRequest&) {
        return RawReply::text(307, "", { { "Location", "/next" } });
    };
    // Sent directly and not through send(), whose Outcome does not keep the redirection attribute
    // and which deletes the reply.
    QNetworkReply* reply = curl.get(requestTo(target.baseUrl() + QStringLiteral("/first")));
    ASSERT_TRUE(zoai::test::waitFor([&] { return reply->isFinished(); }));
    // The target is reported as the Location field gave it, still relative and not resolved
    // against the request's address.
    EXPECT_EQ(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
        QUrl(QStringLiteral("/next")));
    EXPECT_EQ(target.requests.size(), 1);
    delete reply;
}

namespace {

// The name also selects the failure in the test body, so a new row needs a branch of its own
// there; otherwise its URL stays empty.
struct FailureCase
{
    const char* name;
    QNetworkReply::NetworkError expected;
    /// Qt's text has details of its own TLS layer; only this start is shared.
    bool textPrefixOnly;
};

class FailureParity : public TransportParity, public ::testing::WithParamInterface<FailureCase>
{
};

} // namespace

TEST_P(FailureParity, SameErrorForTheSameFailure)
{
    const FailureCase& c = GetParam();
    const QString name = QLatin1String(c.name);
    // Built for every row but started only for the untrusted_certificate row.
    LoopbackHttpServer impostor(QStringLiteral(ZOAI_TEST_CERT_DIR "-untrusted/server.pem"),
        QStringLiteral(ZOAI_TEST_CERT_DIR "-untrusted/server.key"));
    QString url;
    if (name == QLatin1String("refused")) {
        url = QStringLiteral("https://127.0.0.1:%1/x").arg(closedPort());
    } else if (name == QLatin1String("host_not_found")) {
        // The top-level domain "invalid" is reserved and never resolves.
        url = QStringLiteral("https://no-such-host.invalid/x");
    } else if (name == QLatin1String("untrusted_certificate")) {
        ASSERT_TRUE(impostor.start());
        url = impostor.baseUrl() + QStringLiteral("/x");
    } else if (name == QLatin1String("proxy_refused")) {
        // Both managers get the same dead proxy. The URL names the fixture's own server, so that
        // the failure comes from the way to the proxy and not from the target.
        const QNetworkProxy nowhere(
            QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort());
        qt.setProxy(nowhere);
        curl.setProxy(nowhere);
        url = server->baseUrl() + QStringLiteral("/x");
    }
    const QByteArray body = "{}";
    const Outcome byQt = send(qt, requestTo(url), &body);
    const Outcome byCurl = send(curl, requestTo(url), &body);
    EXPECT_TRUE(byCurl.servedByCurl);
    EXPECT_EQ(byCurl.error, c.expected) << qPrintable(byCurl.errorString);
    EXPECT_EQ(byQt.error, c.expected) << qPrintable(byQt.errorString);
    EXPECT_FALSE(byCurl.status.isValid());
    // No "read" may appear, and the error has to be announced before the end.
    EXPECT_EQ(byCurl.events, QStringList({ QStringLiteral("error"), QStringLiteral("finished") }));
    EXPECT_EQ(byCurl.events, byQt.events);
    // Only the part of Qt's text before its first colon is required: from "A: b: c" that is "A".
    if (c.textPrefixOnly)
        EXPECT_TRUE(byCurl.errorString.startsWith(byQt.errorString.section(QLatin1Char(':'), 0, 0)))
            << qPrintable(byCurl.errorString) << " / " << qPrintable(byQt.errorString);
    else
        EXPECT_EQ(byCurl.errorString, byQt.errorString);
    EXPECT_TRUE(impostor.requests.isEmpty()) << "nothing is sent before the peer is verified";
}

INSTANTIATE_TEST_SUITE_P(Table, FailureParity,
    ::testing::Values(FailureCase { "refused", QNetworkReply::ConnectionRefusedError, false },
        FailureCase { "host_not_found", QNetworkReply::HostNotFoundError, false },
        FailureCase { "untrusted_certificate", QNetworkReply::SslHandshakeFailedError, true },
        // Qt's own code for it, which the curl transport keeps.
        FailureCase { "proxy_refused", QNetworkReply::UnknownNetworkError, false }),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });
