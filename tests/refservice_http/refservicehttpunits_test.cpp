// The reference service's signature check and ciphers, against vectors made independently
// (Python's hashlib/hmac and the cryptography package) and against Crypto++, which the client
// uses.
#include "zorefcrypto.h"
#include "zorefhttpsign.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace zoai::refservice;

// These inputs feed fixed expected strings further down: a change to the id, the secret or the
// body text invalidates the vectors in WorkedFormKnownVector, and the body is also the plaintext
// of the AES-GCM vector.
const std::string kAccessId = "abcdefghijklmnop";
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kBody = R"({"question":"hi"})";

// A complete request except for its authorization, which stays empty because the signature is
// computed over the other fields. A caller that wants to verify the form has to set it from
// buildAuthorization afterwards.
ZoRefSignedHeaders workedForm()
{
    ZoRefSignedHeaders h;
    h.method = "POST";
    h.path = "/AI/api/v1/Chat%20X";
    h.date = "Tue, 05 Mar 2024 09:07:01 GMT";
    h.contentType = "application/json";
    h.contentMd5 = contentMd5(kBody);
    h.clientType = "qel-pc";
    return h;
}

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(RefHttpSignTest, WorkedFormKnownVector)
{
    // The result is 44 base64 characters with one pad, which is 32 bytes: the length of an MD5
    // written as hex text, not of its 16 raw bytes, which would give 24 characters.
    EXPECT_EQ(contentMd5(""), "ZDQxZDhjZDk4ZjAwYjIwNGU5ODAwOTk4ZWNmODQyN2U=");
    const ZoRefSignedHeaders h = workedForm();
    // Content-MD5 keeps its mixed case; the signed text carries everything lower-cased.
    EXPECT_EQ(h.contentMd5, "MDMzM2FjZWU4NzYxZTVlYTNhNTNmN2MyNzE4MzQzYjI=");
    // Six fields joined by "&" in a fixed order: method, path, date, Content-MD5, content type,
    // client type. The path's %20 is signed as it stands, not decoded.
    EXPECT_EQ(textToSign(h),
        "post&/ai/api/v1/chat%20x&tue, 05 mar 2024 09:07:01 gmt&"
        "mdmzm2fjzwu4nzyxztvlytnhntnmn2mynze4mzqzyji=&application/json&qel-pc");
    EXPECT_EQ(buildAuthorization(kAccessId, kSecret, h),
        "QEL:abcdefghijklmnop:NTZlZTRjNWI0YmU3MWRhOGU4Y2M0MzE2YTA3OTIzYzM1NGE1Zjg1Yg==");
}

TEST(RefHttpSignTest, VerifyOutcomes)
{
    struct Case
    {
        const char* name;
        // Runs after the form has been signed, so a changed header no longer matches its
        // signature. Body and secret are the verifier's copies; the signature was made with
        // kSecret.
        std::function<void(ZoRefSignedHeaders&, std::string& body, std::string& secret)> change;
        bool checkBody;
        ZoRefSignResult expected;
    };
    // The signature covers the Content-MD5 header, not the body itself. An altered body therefore
    // gives BadContentMd5 while the signature still matches, and with checkBody false it passes.
    // Index 4 in "other access id" is the first character after "QEL:". An empty server secret is
    // reported as BadAccessId even though the id matches.
    const Case cases[] = {
        { "untouched", [](auto&, auto&, auto&) {}, true, ZoRefSignResult::Ok },
        { "method case does not matter", [](auto& h, auto&, auto&) { h.method = "post"; }, true,
            ZoRefSignResult::Ok },
        { "other body", [](auto&, auto& body, auto&) { body += " "; }, true,
            ZoRefSignResult::BadContentMd5 },
        { "other body, GET", [](auto&, auto& body, auto&) { body.clear(); }, false,
            ZoRefSignResult::Ok },
        { "other date", [](auto& h, auto&, auto&) { h.date = "Tue, 05 Mar 2024 09:07:02 GMT"; },
            true, ZoRefSignResult::BadSignature },
        { "other path", [](auto& h, auto&, auto&) { h.path = "/AI/api/v1/Chat X"; }, true,
            ZoRefSignResult::BadSignature },
        { "other client type", [](auto& h, auto&, auto&) { h.clientType = "qel-mac"; }, true,
            ZoRefSignResult::BadSignature },
        { "other secret", [](auto&, auto&, auto& secret) { secret[0] = 'X'; }, true,
            ZoRefSignResult::BadSignature },
        { "other access id", [](auto& h, auto&, auto&) { h.authorization.replace(4, 1, "X"); },
            true, ZoRefSignResult::BadAccessId },
        { "no date", [](auto& h, auto&, auto&) { h.date.clear(); }, true,
            ZoRefSignResult::MissingHeaders },
        { "not QEL", [](auto& h, auto&, auto&) { h.authorization[0] = 'X'; }, true,
            ZoRefSignResult::MissingHeaders },
        { "no signature part", [](auto& h, auto&, auto&) { h.authorization = "QEL:" + kAccessId; },
            true, ZoRefSignResult::MissingHeaders },
        { "server without credentials", [](auto&, auto&, auto& secret) { secret.clear(); }, true,
            ZoRefSignResult::BadAccessId },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZoRefSignedHeaders h = workedForm();
        h.authorization = buildAuthorization(kAccessId, kSecret, h);
        std::string body = kBody;
        std::string secret = kSecret;
        c.change(h, body, secret);
        EXPECT_EQ(verifyHttpSignature(h, body, c.checkBody, kAccessId, secret), c.expected);
    }
}

TEST(RefHttpSignTest, HttpDateForm)
{
    const std::string date = httpDateNow();
    // Asserted rather than expected, because substr(25) below throws on a string shorter than 25
    // characters. The time is the current one, so the layout is checked and not the value.
    ASSERT_EQ(date.size(), 29u) << date;
    EXPECT_EQ(date.substr(3, 2), ", ");
    EXPECT_EQ(date.substr(25), " GMT");
}

TEST(RefCryptoTest, GcmWithTheNonceTextAsIv)
{
    QByteArray key;
    for (char i = 0; i < 32; ++i)
        key.append(i);
    QByteArray nonce;
    for (char i = 16; i < 32; ++i)
        nonce.append(i);
    // The 16 nonce bytes become 24 base64 characters, and that text is passed as the IV without
    // being decoded.
    const QByteArray iv = nonce.toBase64();
    ASSERT_EQ(iv, "EBESExQVFhcYGRobHB0eHw==");
    QByteArray sealed;
    ASSERT_TRUE(aesGcmEncrypt(key, iv, QByteArray::fromStdString(kBody), sealed));
    // 33 bytes: the 17 of kBody followed by the 16-byte authentication tag.
    EXPECT_EQ(sealed, hex("a7cd24408f77d1e08c51bc8dcf04c34efa539ce32ec29f4e49dd40e5567db281a9"));

    QByteArray plain;
    ASSERT_TRUE(aesGcmDecrypt(key, iv, sealed, plain));
    EXPECT_EQ(plain.toStdString(), kBody);

    QByteArray damaged = sealed;
    // The last byte belongs to the tag, so a single flipped bit there must make authentication
    // fail.
    damaged[damaged.size() - 1] = static_cast<char>(damaged.back() ^ 1);
    EXPECT_FALSE(aesGcmDecrypt(key, iv, damaged, plain));
    // plain still held kBody from the successful call above, so this proves that a failed
    // decryption clears the output.
    EXPECT_TRUE(plain.isEmpty());
    EXPECT_FALSE(aesGcmDecrypt(key, nonce, sealed, plain)) << "the raw nonce is not the IV";
    // 15 bytes cannot even hold the 16-byte tag.
    EXPECT_FALSE(aesGcmDecrypt(key, iv, sealed.left(15), plain));
    // A 16-byte key would be valid for AES-128, but the function must refuse it.
    EXPECT_FALSE(aesGcmEncrypt(key.left(16), iv, "x", sealed));
}

TEST(RefCryptoTest, CbcKnownVectorsAndFailures)
{
    QByteArray key;
    for (char i = 0; i < 32; ++i)
        key.append(i);
    const QByteArray iv = "0123456789abcdef";
    QByteArray out;
    ASSERT_TRUE(aesCbcEncrypt(key, iv, "0123456789ABCDEF", out));
    // Input that fills its block exactly still gains a whole block of padding, so 16 bytes become
    // 32. Empty input likewise becomes one block of 16.
    EXPECT_EQ(out, hex("433835d416a6a908ffdf00a8e624f05d83cbc733f06483bf8c63bdb4228db1a3"));
    ASSERT_TRUE(aesCbcEncrypt(key, iv, QByteArray(), out));
    EXPECT_EQ(out, hex("acb2dce56801f3f497c635e4fed94d69"));
    QByteArray plain;
    ASSERT_TRUE(aesCbcDecrypt(
        key, iv, hex("433835d416a6a908ffdf00a8e624f05d83cbc733f06483bf8c63bdb4228db1a3"), plain));
    EXPECT_EQ(plain, "0123456789ABCDEF");

    struct Case
    {
        const char* name;
        QByteArray key, iv, data;
    };
    // The "bad padding" data is the first block of the vector above. Alone it decrypts to
    // "0123456789ABCDEF", whose last byte 'F' (70) is no valid padding length for a 16-byte block.
    const Case failures[] = {
        { "empty", key, iv, QByteArray() },
        { "not a block multiple", key, iv, QByteArray(17, 'a') },
        { "bad padding", key, iv, hex("433835d416a6a908ffdf00a8e624f05d") },
        { "short key", key.left(16), iv, hex("acb2dce56801f3f497c635e4fed94d69") },
        { "short iv", key, iv.left(12), hex("acb2dce56801f3f497c635e4fed94d69") },
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(aesCbcDecrypt(c.key, c.iv, c.data, plain));
    }
}

TEST(RefCryptoTest, StrictBase64)
{
    QByteArray out;
    EXPECT_TRUE(base64Decode("aGk=", out));
    EXPECT_EQ(out, "hi");
    // Missing padding, a foreign character and a space must each fail. QByteArray::fromBase64 by
    // default skips invalid characters instead, so it could not stand in for this function.
    EXPECT_FALSE(base64Decode("aGk", out));
    EXPECT_FALSE(base64Decode("a*k=", out));
    EXPECT_FALSE(base64Decode("aG k", out));
}

TEST(RefCryptoTest, RsaOaepSha256InteroperatesWithCryptoPP)
{
    const auto key = ZoRefRsaKey::generate(2048);
    ASSERT_TRUE(key);
    const QByteArray pem = key->publicKeyPem();
    ASSERT_TRUE(pem.startsWith("-----BEGIN PUBLIC KEY-----\n")) << pem.toStdString();

    // Encrypt the way the client does: Crypto++ RSAES-OAEP-SHA256 over the SubjectPublicKeyInfo.
    QByteArray body = pem;
    body.replace("-----BEGIN PUBLIC KEY-----", "").replace("-----END PUBLIC KEY-----", "");
    // simplified() turns the PEM line breaks into single spaces, which are then removed to leave
    // one run of base64.
    const QByteArray der = QByteArray::fromBase64(body.simplified().replace(' ', ""));
    CryptoPP::RSA::PublicKey publicKey;
    CryptoPP::ArraySource source(
        reinterpret_cast<const CryptoPP::byte*>(der.constData()), der.size(), true);
    publicKey.BERDecode(source);
    EXPECT_EQ(publicKey.GetModulus().BitCount(), 2048u);
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Encryptor encryptor(publicKey);
    // 97 bytes, within the 190 that OAEP with SHA-256 leaves in a 2048-bit block (256 - 2*32 - 2).
    const std::string param
        = R"({"nonce":"EBESExQVFhcYGRobHB0eHw==","private_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
    std::string cipher;
    // The source pumps its whole input in the constructor, so cipher is complete after this
    // statement. It also owns the filter and sink created with new.
    const CryptoPP::StringSource encrypt(param, true,
        new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(cipher)));

    QByteArray plain;
    ASSERT_TRUE(key->decrypt(QByteArray::fromStdString(cipher), plain));
    EXPECT_EQ(plain.toStdString(), param);

    // Our own encryption (used by the loopback tests) and a foreign key.
    QByteArray ours;
    ASSERT_TRUE(rsaOaepEncrypt(pem, "secret", ours));
    ASSERT_TRUE(key->decrypt(ours, plain));
    EXPECT_EQ(plain, "secret");
    const auto other = ZoRefRsaKey::generate(2048);
    ASSERT_TRUE(other);
    // The wrong private key must be reported as a failure through the OAEP check, not yield
    // garbage as plaintext.
    EXPECT_FALSE(other->decrypt(ours, plain));
    EXPECT_FALSE(key->decrypt(QByteArray(), plain));
}

} // namespace
