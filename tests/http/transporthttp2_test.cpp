// HTTP/2 where the server offers it over TLS: the curl transport negotiates it by ALPN, sends
// the request's fields and body unchanged, hands out DATA frames as they arrive and runs a second
// request as another stream of the same connection.
#include "http/zohttpnetworkaccessmanager.h"
#include "http2testserver.h"
#include "transporttestsupport.h"

#include <QtNetwork/QNetworkCookie>

using namespace httptest;
using namespace transporttest;
using zoai::test::waitFor;

namespace {

class Http2Transport : public HttpFixture
{
protected:
    void SetUp() override
    {
        HttpFixture::SetUp();
        useTransport(Transport::Curl);
        ASSERT_TRUE(h2.start());
    }

    QNetworkRequest chat(const QString& id) const
    {
        QNetworkRequest request = requestTo(h2.baseUrl() + QStringLiteral("/api/v1/chat?x=1"));
        request.setRawHeader("X-Client-Request-ID", id.toLatin1());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setHeader(QNetworkRequest::CookieHeader,
            QVariant::fromValue(QList<QNetworkCookie> { QNetworkCookie("qel_sid", "s-2") }));
        return request;
    }

    Http2TestServer h2 { QStringLiteral(ZOAI_TEST_CERT_DIR "/server.pem"),
        QStringLiteral(ZOAI_TEST_CERT_DIR "/server.key") };
    ZoHttpNetworkAccessManager manager;
};

} // namespace

TEST_F(Http2Transport, NegotiatedAndTheRequestSentUnchanged)
{
    const QByteArray body = R"({"question":"over h2"})";
    QNetworkReply* reply = manager.post(chat(QStringLiteral("h2-1")), body);
    ASSERT_TRUE(waitFor([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << qPrintable(reply->errorString());
    EXPECT_TRUE(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
        QStringLiteral("application/json"));
    EXPECT_EQ(reply->readAll(), h2.firstHalf + h2.secondHalf);
    delete reply;

    EXPECT_EQ(h2.protocols, QList<QByteArray> { "h2" });
    ASSERT_EQ(h2.requests.size(), 1);
    const Http2Request& seen = h2.requests[0];
    EXPECT_EQ(seen.field(":method"), QByteArray("POST"));
    EXPECT_EQ(seen.field(":scheme"), QByteArray("https"));
    EXPECT_EQ(seen.field(":path"), QByteArray("/api/v1/chat?x=1"));
    EXPECT_EQ(seen.field(":authority"), "127.0.0.1:" + QByteArray::number(h2.serverPort()));
    EXPECT_EQ(seen.field("x-client-request-id"), QByteArray("h2-1"));
    EXPECT_EQ(seen.field("content-type"), QByteArray("application/json"));
    EXPECT_EQ(seen.field("cookie"), QByteArray("qel_sid=s-2"));
    EXPECT_EQ(seen.field("content-length"), QByteArray::number(body.size()));
    EXPECT_EQ(seen.field("accept-encoding"), QByteArray("gzip, deflate"));
    // Connection-specific fields have no place in HTTP/2.
    EXPECT_FALSE(seen.hasField("connection"));
    EXPECT_FALSE(seen.hasField("host"));
    EXPECT_EQ(seen.body, body);
}

TEST_F(Http2Transport, StreamsShareTheConnectionAndArriveAsTheyAreSent)
{
    h2.holdRest = true;
    QNetworkReply* first = manager.post(chat(QStringLiteral("h2-a")), QByteArray("{}"));
    ASSERT_TRUE(waitFor([&] { return first->bytesAvailable() > 0; }));
    QNetworkReply* second = manager.post(chat(QStringLiteral("h2-b")), QByteArray("{}"));
    ASSERT_TRUE(waitFor([&] { return second->bytesAvailable() > 0; }));
    EXPECT_FALSE(first->isFinished());
    EXPECT_EQ(first->readAll(), h2.firstHalf);
    EXPECT_EQ(h2.connections, 1);
    h2.release();
    ASSERT_TRUE(waitFor([&] { return first->isFinished() && second->isFinished(); }));
    EXPECT_EQ(first->readAll(), h2.secondHalf);
    EXPECT_EQ(second->readAll(), h2.firstHalf + h2.secondHalf);
    EXPECT_EQ(h2.requests.size(), 2);
    delete first;
    delete second;
}
