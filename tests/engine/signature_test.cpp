// Signing of long-connection requests.
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"
#include "push/zoaitcpapi.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QMessageAuthenticationCode>

using namespace enginetest;

namespace {

// The access id and the key differ, so a log search for one cannot be satisfied by the other.
const QString kAccessId = QStringLiteral("AID0123456789abcdef0123456789abc");
const QString kSignKey = QStringLiteral("KEY0123456789abcdef0123456789abc");

class Signature : public HostFixture
{
protected:
    // The credentials go into the shared host profile, since addSignature() takes no key as an
    // argument and gets it from there.
    void SetUp() override
    {
        HostFixture::SetUp();
        ZoHostProfile::instance().setValue(QStringLiteral("credentials/tcp_access_id"), kAccessId);
        ZoHostProfile::instance().setValue(QStringLiteral("credentials/tcp_sign_key"), kSignKey);
    }

    // Fills only what signing works from: the body, which is digested, and the id, which appears
    // in the log line.
    static ZoAiChat::RequestInfo withBody(const QByteArray& body)
    {
        ZoAiChat::RequestInfo r;
        r.requestId = QStringLiteral("s1");
        r.body = body;
        return r;
    }
};

struct BodyCase
{
    const char* name;
    QByteArray body;
};

class SignatureBodies : public Signature, public ::testing::WithParamInterface<BodyCase>
{
};

TEST_P(SignatureBodies, Md5OfTheBodyAndHmacOverIt)
{
    ZoAiChat::RequestInfo r = withBody(GetParam().body);
    // The digest is turned into hex text first, and the HMAC runs over those 32 characters, not
    // over the 16 raw bytes. Signing the raw digest would give a different signature.
    const QByteArray md5 = QCryptographicHash::hash(r.body, QCryptographicHash::Md5).toHex();
    const QByteArray expected
        = QMessageAuthenticationCode::hash(md5, kSignKey.toUtf8(), QCryptographicHash::Sha1)
              .toHex();
    // The header passed in belongs to the same request that supplies the body. The signature is
    // both returned and written into that header, and the two must agree.
    const QByteArray returned = ZoAiChat::TcpApi::addSignature(r.header, r);
    EXPECT_EQ(returned, expected);
    EXPECT_EQ(r.header["content_md5"], md5.toStdString());
    EXPECT_EQ(r.header["signature"], expected.toStdString());
    EXPECT_EQ(r.header["access_id"], kAccessId.toStdString());
    // Hex doubles the length: an MD5 of 16 bytes gives 32 characters, a SHA-1 of 20 bytes gives
    // 40.
    EXPECT_EQ(r.header["content_md5"].size(), 32u);
    EXPECT_EQ(r.header["signature"].size(), 40u);
    // The same body signs the same; nothing time-dependent enters.
    ZoAiChat::RequestInfo again = withBody(GetParam().body);
    EXPECT_EQ(ZoAiChat::TcpApi::addSignature(again.header, again), returned);
}

// The binary body starts with a NUL, so its length is given explicitly; otherwise it would shrink
// to the empty case. The big one is 1 << 20, or 1048576 bytes.
INSTANTIATE_TEST_SUITE_P(Engine, SignatureBodies,
    ::testing::Values(BodyCase { "empty", QByteArray() },
        BodyCase { "json", R"({"action":"a","data":{}})" },
        BodyCase { "binary", QByteArray("\x00\xff\x01", 3) },
        BodyCase { "big", QByteArray(1 << 20, 'x') }),
    [](const ::testing::TestParamInfo<BodyCase>& row) { return std::string(row.param.name); });

TEST_F(Signature, EmptyBodyHasTheMd5OfEmptyInput)
{
    ZoAiChat::RequestInfo r = withBody(QByteArray());
    ZoAiChat::TcpApi::addSignature(r.header, r);
    // A fixed text instead of a value computed with Qt, so a mistake shared by the test and the
    // code cannot cancel itself out.
    EXPECT_EQ(r.header["content_md5"], "d41d8cd98f00b204e9800998ecf8427e");
    // HMAC-SHA1 of that text under the key above, computed outside Qt.
    EXPECT_EQ(r.header["signature"], "ece78f3137dad3243265b35a43e338d701770a96");
}

TEST_F(Signature, KnownAnswer)
{
    // Computed outside Qt: HMAC-SHA1(key "Jefe", md5hex("x")).
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/tcp_sign_key"), QStringLiteral("Jefe"));
    ZoAiChat::RequestInfo r = withBody("x");
    EXPECT_EQ(
        ZoAiChat::TcpApi::addSignature(r.header, r), "8c9af5ef86048e6a12e2016f4f7bcfd912dde2d2");
    EXPECT_EQ(r.header["content_md5"], "9dd4e461268c8034f5c8564e155c67a6");
}

TEST_F(Signature, LogLineCarriesDigestsButNeitherCredential)
{
    ZoAiChat::RequestInfo r = withBody("{}");
    const QByteArray sign = ZoAiChat::TcpApi::addSignature(r.header, r);
    // The whole line is compared, so its text is limited to the request id and the two digests.
    EXPECT_TRUE(logged(info(
        QStringLiteral("ZoAiChat::TcpApi::addSignature request_id: [s1] md5: [%1] sign: [%2]")
            .arg(QString::fromStdString(r.header["content_md5"]), QString::fromLatin1(sign)))));
}

TEST_F(Signature, CallerSuppliedSignatureEntriesAreReplacedAndNoCredentialIsLogged)
{
    FakePushAgent agent;
    // Connected before the request is made, so the envelope goes out at once and can be examined
    // without running the event loop.
    agent.connectNow();
    ZoAiChatClientImpl engine(nullptr, fakeTransports(&agent));
    Recorder recorder;
    // The caller tries to supply all three signing entries itself, one of them in a different
    // spelling from the "content_md5" checked below.
    const QJsonObject params { { QStringLiteral("request_id"), QStringLiteral("s2") },
        { QStringLiteral("api_header"),
            QJsonObject { { QStringLiteral("Content-MD5"), QStringLiteral("forged") },
                { QStringLiteral("signature"), QStringLiteral("forged") },
                { QStringLiteral("access_id"), QStringLiteral("forged") } } } };
    engine.request(
        "ev", "ask", params, QJsonObject { { QStringLiteral("q"), 1 } }, recorder.callback());
    ASSERT_EQ(agent.sent.size(), 1u);
    ZoAiChat::HeaderSet& h = agent.sent[0].envelope.header;
    // Computed from the body that was really sent, because the engine builds the envelope and the
    // signature has to cover that and not the caller's arguments.
    const QByteArray md5
        = QCryptographicHash::hash(agent.sent[0].envelope.body, QCryptographicHash::Md5).toHex();
    EXPECT_EQ(h["content_md5"], md5.toStdString());
    EXPECT_NE(h["signature"], "forged");
    EXPECT_EQ(h["signature"].size(), 40u);
    EXPECT_EQ(h["access_id"], kAccessId.toStdString());
    // Searches the whole log, not just the signing line, so a credential printed at any step of
    // the request is found.
    for (const QString& line : logs()) {
        EXPECT_FALSE(line.contains(kSignKey)) << line.toStdString();
        EXPECT_FALSE(line.contains(kAccessId)) << line.toStdString();
    }
}

} // namespace
