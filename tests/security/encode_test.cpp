// The engine's payload encryption of HTTP requests: the body, and the RSA-wrapped key parameter of
// AESGCM requests under a key that the key manager fetched from the loopback key service.
#include "engine/zoaichatclientimpl.h"
#include "security/aescipher.h"
#include "security/zoairsamanager.h"
#include "securitytestsupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkRequest>
#include <memory>
#include <vector>

namespace {

using securitytest::keyAnswer;
using securitytest::rsaKey;

// FixedKeyBody alone puts this pair in the profile. FixedKeyMissingEndsTheRequest depends on its
// absence, so it must not move into SetUp.
const char* const kFixedKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
const char* const kFixedIv = "fedcba9876543210";

// One run of the callback that SetUp registers. An empty list of these means that the engine
// reported nothing for the request.
struct Call
{
    QJsonValue result;
    bool finished = false;
};

class Encode : public securitytest::KeyServiceFixture
{
protected:
    void SetUp() override
    {
        KeyServiceFixture::SetUp();
        engine = std::make_unique<ZoAiChatClientImpl>(nullptr);
        request.requestId = QStringLiteral("1766412000000_1_abcdef012345");
        request.body = R"({"content":"what is the weather","chat_sess_id":"s1"})";
        request.useHttp = true;
        request.apiPath = QStringLiteral("/api/v1/chat");
        request.apiMethod = QStringLiteral("post");
        // The request's copies carry its registration, as the request entry's do.
        request.registration = engine->registerRequest(
            request,
            [this](QJsonValue result, bool finished) {
                calls.push_back(Call { result, finished });
                return false;
            },
            60000);
    }
    void TearDown() override
    {
        engine.reset();
        KeyServiceFixture::TearDown();
    }

    // Lets the key manager fetch the service's key; its release goes to the test, not the engine.
    void fetchKey()
    {
        ZoAIRSAManager* manager = engine->rsaManagerInstance();
        // The null slot cuts every connection of this signal to the engine. Otherwise the release
        // of the dummy request would reach the engine, which has no registration for it.
        QObject::disconnect(manager, &ZoAIRSAManager::sigPendingRequest, engine.get(), nullptr);
        server.enqueue({ CannedTlsServer::keyResponse(keyAnswer("3600000", "key-7")), 0 });
        ZoAiChat::RequestInfo dummy;
        dummy.requestId = QStringLiteral("key-fetch");
        manager->handleRequestOnInvalidRSA(dummy);
        // ASSERT_TRUE needs a void function and leaves just this helper: after a time-out the
        // calling test goes on without a key and fails at its own checks.
        ASSERT_TRUE(zoai::test::waitFor([&] { return manager->isValid(); }));
    }

    // Looks the record up anew on each call and returns a reference into the registry. Copy a
    // field before the next encodeData if the old value is still needed. The static empty record
    // lets a test fail on the expectation instead of dereferencing null.
    const ZoAiChat::StreamInfo& record() const
    {
        static const ZoAiChat::StreamInfo none;
        const ZoAiChat::StreamInfo* found = engine->findRequest(request.requestId);
        EXPECT_NE(found, nullptr);
        return found ? *found : none;
    }
    bool registered() const { return engine->findRequest(request.requestId) != nullptr; }
    // Gives the error data if there was exactly one call and it was final. Otherwise it gives an
    // object such as {"calls":0}, which matches no expected error and shows the count in the
    // failure text.
    QJsonObject finalError() const
    {
        return calls.size() == 1 && calls[0].finished
            ? calls[0].result.toObject().value(QStringLiteral("data")).toObject()
            : QJsonObject { { QStringLiteral("calls"), static_cast<int>(calls.size()) } };
    }

    std::unique_ptr<ZoAiChatClientImpl> engine;
    ZoAiChat::RequestInfo request;
    std::vector<Call> calls;
};

TEST_F(Encode, V5BodyUnderAFreshKeyAndNonceKeptInTheRecord)
{
    QByteArray out;
    ASSERT_TRUE(engine->encodeData(request, true, out));
    const QString key = record().aesKey;
    const QString nonce = record().aesNonce;
    // Padded Base64 takes 4 characters for each 3 bytes begun: 32 bytes give 11 groups, so 44
    // characters, and 16 bytes give 6 groups, so 24.
    ASSERT_EQ(key.size(), 44);
    ASSERT_EQ(nonce.size(), 24);
    EXPECT_EQ(QByteArray::fromBase64(key.toLatin1()).size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(nonce.toLatin1()).size(), 16);

    // fromBase64 skips characters outside the alphabet, so decoding alone would accept line breaks
    // or missing padding. Encoding the result again and comparing rules these out.
    const QByteArray sealed = QByteArray::fromBase64(out);
    EXPECT_EQ(sealed.toBase64(), out); // standard, padded Base64
    // GCM keeps the length of the plain text and adds a 16-byte tag: the body of 53 bytes becomes
    // 69.
    EXPECT_EQ(sealed.size(), request.body.size() + 16);
    bool ok = false;
    // As in the answers, the key is decoded while the nonce is used as its 24-character text.
    EXPECT_EQ(aesGcmDecrypt(QByteArray::fromBase64(key.toLatin1()), nonce.toLatin1(), sealed, &ok),
        request.body);
    EXPECT_TRUE(ok);

    // The plain text is for the debug level only; info has its length.
    const QString line = QStringLiteral("ZoAiChatClientImpl::encodeData v5 request id: [")
        + request.requestId + QStringLiteral("] data:[");
    EXPECT_TRUE(logs().contains(
        info(line + QString::number(request.body.size()) + QStringLiteral(" bytes]"))));
    // These checks must stay above the debug step below, which puts the plain text in the log on
    // purpose.
    EXPECT_TRUE(nothingLogged(QString::fromUtf8(request.body)));
    EXPECT_TRUE(nothingLogged(key));
    EXPECT_TRUE(nothingLogged(nonce));

    // Sent again (after a key refresh): a new pair replaces the old one. With debug lines on,
    // the plain text is there too.
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("debug"));
    ASSERT_TRUE(engine->encodeData(request, true, out));
    // Removed at once, so that the debug level covers this one call.
    ZoHostProfile::instance().remove(QStringLiteral("log/level"));
    EXPECT_TRUE(logs().contains(QStringLiteral("ZoAiChatClient debug ") + line
        + QString::fromUtf8(request.body) + QStringLiteral("]")));
    // key and nonce are copies from the first call, and record() reads the registry again, so this
    // compares the old pair with the new one.
    EXPECT_NE(record().aesKey, key);
    EXPECT_NE(record().aesNonce, nonce);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Encode, FixedKeyBody)
{
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/aes_key"), QString::fromLatin1(kFixedKey));
    ZoHostProfile::instance().setValue(
        QStringLiteral("credentials/aes_iv"), QString::fromLatin1(kFixedIv));
    QByteArray out;
    ASSERT_TRUE(engine->encodeData(request, false, out));
    bool ok = false;
    EXPECT_EQ(aesCbcDecrypt(
                  QByteArray::fromBase64(kFixedKey), kFixedIv, QByteArray::fromBase64(out), &ok),
        request.body);
    EXPECT_TRUE(ok);
    // The fixed scheme leaves the record without a key of its own: the material comes from the
    // profile each time.
    EXPECT_TRUE(record().aesKey.isEmpty());
    EXPECT_TRUE(calls.empty());
}

// Without usable fixed key material the body cannot be encrypted: the request ends with 60010
// instead of going out with an empty body.
TEST_F(Encode, FixedKeyMissingEndsTheRequest)
{
    QByteArray out("untouched");
    EXPECT_FALSE(engine->encodeData(request, false, out));
    // The whole object is compared, so an extra or missing field fails as well.
    EXPECT_EQ(finalError(),
        (QJsonObject { { QStringLiteral("code"), 60010 },
            { QStringLiteral("msg"), QStringLiteral("aes encode data error") } }));
    EXPECT_FALSE(registered());
}

// A request that ended while it waited for a key is not sent, and gets no registry entry again.
TEST_F(Encode, UnregisteredV5RequestIsNotSent)
{
    // Ending the request this way calls no callback, which is why calls is still empty at the end
    // of the test.
    engine->finishRequest(request.requestId);
    QByteArray out;
    EXPECT_FALSE(engine->encodeData(request, true, out));
    EXPECT_FALSE(registered());
    QNetworkRequest networkRequest;
    // Without a record there is no key and nonce to wrap, so it refuses before it sets a header.
    EXPECT_FALSE(engine->addEncryptionHeaders(request, networkRequest));
    EXPECT_TRUE(networkRequest.rawHeaderList().isEmpty());
    EXPECT_TRUE(calls.empty());
}

TEST_F(Encode, EncryptionHeadersCarryTheWrappedKeyAndNonce)
{
    // The order matters: the RSA key must be there to wrap with, and encodeData must have stored
    // the key and nonce that addEncryptionHeaders then wraps.
    fetchKey();
    QByteArray out;
    ASSERT_TRUE(engine->encodeData(request, true, out));
    QNetworkRequest networkRequest;
    ASSERT_TRUE(engine->addEncryptionHeaders(request, networkRequest));

    // The list is compared in order and in full, so a fifth header or another sequence fails too.
    EXPECT_EQ(networkRequest.rawHeaderList(),
        (QList<QByteArray> { "X-Encryption-Algorithm", "X-Encryption-Param", "X-Encryption-App-Key",
            "X-Encryption-ID" }));
    EXPECT_EQ(networkRequest.rawHeader("X-Encryption-Algorithm"), QByteArray("AESGCM"));
    EXPECT_EQ(networkRequest.rawHeader("X-Encryption-App-Key"), QByteArray("ai"));
    EXPECT_EQ(networkRequest.rawHeader("X-Encryption-ID"), QByteArray("key-7"));
    const QByteArray param = networkRequest.rawHeader("X-Encryption-Param");
    // A line break in the Base64 text would break up the HTTP header.
    EXPECT_FALSE(param.contains('\n'));
    const QByteArray plain = rsaKey().decrypt(param);
    // Compared as bytes, not as parsed JSON: nonce first, then private_key, no spaces, and both
    // values as the Base64 text of the record.
    EXPECT_EQ(plain,
        R"({"nonce":")" + record().aesNonce.toLatin1() + R"(","private_key":")"
            + record().aesKey.toLatin1() + R"("})");
    EXPECT_TRUE(nothingLogged(QString::fromLatin1(param)));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(engine->rsaManagerInstance()->isValid());
}

TEST_F(Encode, RsaWrappingFailureEndsTheRequestAndInvalidatesTheKey)
{
    // No key fetched yet: the manager's key text is empty and cannot wrap anything.
    QByteArray out;
    // Encrypting the body needs no RSA key, so this step succeeds and the failure comes with the
    // headers.
    ASSERT_TRUE(engine->encodeData(request, true, out));
    QNetworkRequest networkRequest;
    EXPECT_FALSE(engine->addEncryptionHeaders(request, networkRequest));
    EXPECT_EQ(finalError(),
        (QJsonObject { { QStringLiteral("code"), 60009 },
            { QStringLiteral("msg"), QStringLiteral("rsa encode param error") } }));
    EXPECT_FALSE(registered());
    // findChild creates nothing, so a hit shows that the engine already has its manager. Its
    // status of 2 means that the next request must fetch a key.
    const ZoAIRSAManager* keys = engine->findChild<ZoAIRSAManager*>();
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->status(), 2);
    EXPECT_EQ(keys->parent(), engine.get());
    EXPECT_TRUE(networkRequest.rawHeaderList().isEmpty());
}

TEST_F(Encode, OneKeyManagerPerEngineWiredToItsReleases)
{
    // Unlike in fetchKey, the engine's connection stays in place here, so the failed fetch has to
    // reach the callback through the engine.
    ZoAIRSAManager* manager = engine->rsaManagerInstance();
    EXPECT_EQ(engine->rsaManagerInstance(), manager);
    EXPECT_EQ(engine->findChildren<ZoAIRSAManager*>(), QList<ZoAIRSAManager*> { manager });
    EXPECT_EQ(manager->parent(), engine.get());
    // A failed fetch fails what it parked with 60008 and the fetch's message.
    server.enqueue({ CannedTlsServer::response(200, R"({"code":7})"), 0 });
    manager->handleRequestOnInvalidRSA(request);
    ASSERT_TRUE(zoai::test::waitFor([&] { return !calls.empty(); }));
    EXPECT_EQ(finalError(),
        (QJsonObject { { QStringLiteral("code"), 60008 },
            { QStringLiteral("msg"),
                QStringLiteral("invalid response, code: [7], data: [{}]") } }));
    EXPECT_FALSE(registered());
}

} // namespace
