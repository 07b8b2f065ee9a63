// RSA-OAEP encryption, AES key generation and JSON text helpers of the host.
#include "host/jsonhelper.h"
#include "host/zoaesencrypt.h"
#include "host/zorsaencrypt.h"

#include <QtCore/QJsonArray>
#include <QtCore/QSet>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

namespace {

// One RSA key in the shapes the tests need. The private half undoes what rsaEncrypt did, and the
// two texts are different encodings of the same public key, so whatever is encrypted with either
// must decrypt with priv.
struct KeyPair
{
    CryptoPP::RSA::PrivateKey priv;
    // The key wrapped together with its algorithm identifier, as text without armour lines.
    QString spkiBody; // "PUBLIC KEY"
    // The modulus and exponent alone, without that wrapper.
    QString pkcs1Body; // "RSA PUBLIC KEY"
};

// Get removes what it reads, so the size is taken first and the queue is empty afterwards.
QByteArray drain(CryptoPP::ByteQueue& q)
{
    QByteArray out(static_cast<int>(q.MaxRetrievable()), '\0');
    q.Get(reinterpret_cast<CryptoPP::byte*>(out.data()), static_cast<size_t>(out.size()));
    return out;
}

// PEM bodies wrap at 64 columns; the key text given to rsaEncrypt carries those line breaks.
QString pemBody(const QByteArray& der)
{
    const QByteArray b64 = der.toBase64();
    QString body;
    // mid stops at the end of the text, so the last line just holds the rest: 100 characters give
    // lines of 64 and 36, each with its own line break.
    for (int i = 0; i < b64.size(); i += 64)
        body += QString::fromLatin1(b64.mid(i, 64)) + QLatin1Char('\n');
    return body;
}

KeyPair makeKey(unsigned bits)
{
    CryptoPP::AutoSeededRandomPool rng;
    KeyPair k;
    k.priv.GenerateRandomWithKeySize(rng, bits);
    CryptoPP::RSA::PublicKey pub(k.priv);
    CryptoPP::ByteQueue spki;
    // DEREncode writes the wrapped form, while DEREncodePublicKey below writes only the inner key.
    // Each goes into its own queue so that the two encodings do not run together.
    pub.DEREncode(spki);
    k.spkiBody = pemBody(drain(spki));
    CryptoPP::ByteQueue pkcs1;
    pub.DEREncodePublicKey(pkcs1);
    k.pkcs1Body = pemBody(drain(pkcs1));
    return k;
}

// Made on the first call and shared by the tests after that, because generating an RSA key is
// slow. It is const, so no test can change the key under another.
const KeyPair& key2048()
{
    static const KeyPair k = makeKey(2048);
    return k;
}

// A failed decoding comes back as a marker text instead of an assertion, so the comparison in the
// calling test fails and prints it.
QByteArray decrypt(const CryptoPP::RSA::PrivateKey& priv, const QString& base64)
{
    const QByteArray cipher = QByteArray::fromBase64(base64.toLatin1());
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Decryptor dec(priv);
    // The buffer gets the upper bound, 190 bytes for a 256-byte ciphertext here. The real length
    // is known only after decrypting, hence the truncate below.
    QByteArray plain(
        static_cast<int>(dec.MaxPlaintextLength(static_cast<size_t>(cipher.size()))), '\0');
    const CryptoPP::DecodingResult r
        = dec.Decrypt(rng, reinterpret_cast<const CryptoPP::byte*>(cipher.constData()),
            static_cast<size_t>(cipher.size()), reinterpret_cast<CryptoPP::byte*>(plain.data()));
    if (!r.isValidCoding)
        return QByteArray("<invalid>");
    plain.truncate(static_cast<int>(r.messageLength));
    return plain;
}

TEST(RsaEncrypt, RoundTripsWithBothPublicKeyForms)
{
    const KeyPair& k = key2048();
    const QByteArray plain = R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA==","private_key":"key"})";
    const QString armoured = QStringLiteral("-----BEGIN PUBLIC KEY-----\n") + k.spkiBody
        + QStringLiteral("-----END PUBLIC KEY-----\n");
    // The same key as wrapped text in both encodings, on a single line, and with its armour lines
    // left in.
    const QStringList bodies
        = { k.spkiBody, k.pkcs1Body, QString(k.spkiBody).remove(QLatin1Char('\n')), armoured };
    for (const QString& body : bodies) {
        QString out;
        ASSERT_TRUE(ZoRsaEncrypt::rsaEncrypt(body, plain, out));
        EXPECT_FALSE(out.contains(QLatin1Char('\n')));
        // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes, whatever the
        // plaintext length.
        EXPECT_EQ(QByteArray::fromBase64(out.toLatin1()).size(), 256);
        EXPECT_EQ(decrypt(k.priv, out), plain);
    }
    // OAEP is randomised: the same plaintext never gives the same ciphertext twice.
    QString a, b;
    ASSERT_TRUE(ZoRsaEncrypt::rsaEncrypt(k.spkiBody, plain, a));
    ASSERT_TRUE(ZoRsaEncrypt::rsaEncrypt(k.spkiBody, plain, b));
    EXPECT_NE(a, b);
}

TEST(RsaEncrypt, RefusesBadKeysAndOversizedPlaintext)
{
    const KeyPair& k = key2048();
    // OAEP with SHA-256 under a 2048-bit key holds at most 256 - 2*32 - 2 = 190 bytes.
    QString out = QStringLiteral("stale");
    // This success leaves ciphertext in out, so the empty check after the next call shows that a
    // failure clears the output.
    EXPECT_TRUE(ZoRsaEncrypt::rsaEncrypt(k.spkiBody, QByteArray(190, 'x'), out));
    EXPECT_FALSE(ZoRsaEncrypt::rsaEncrypt(k.spkiBody, QByteArray(191, 'x'), out));
    EXPECT_TRUE(out.isEmpty());

    QString truncated = k.spkiBody;
    // Cutting the tail leaves a DER header that announces more bytes than follow.
    truncated.chop(40);
    // This key is well formed, and one byte would fit it (128 - 2*32 - 2 = 62), so only its size
    // can be the reason for the refusal.
    const KeyPair small = makeKey(1024);
    struct Case
    {
        const char* name;
        QString body;
    };
    const Case cases[] = {
        { "empty", QString() },
        { "not base64", QStringLiteral("@@@not base64@@@") },
        { "base64 of garbage",
            QString::fromLatin1(QByteArray("hello world, not a key").toBase64()) },
        { "truncated", truncated },
        { "1024-bit key", small.spkiBody },
    };
    for (const Case& c : cases) {
        // Set again for each row, or the emptiness left by the row before would satisfy the check.
        out = QStringLiteral("stale");
        EXPECT_FALSE(ZoRsaEncrypt::rsaEncrypt(c.body, QByteArray("x"), out)) << c.name;
        EXPECT_TRUE(out.isEmpty()) << c.name;
    }
}

TEST(AesKey, LengthsAndFreshBytes)
{
    for (int length : { 16, 24, 32 }) {
        // Repeated keys collapse in a set, so a size of 16 means that all the keys differed.
        QSet<QByteArray> seen;
        for (int i = 0; i < 16; ++i) {
            QByteArray key;
            ASSERT_TRUE(ZoAesEncrypt::generateAesKey(key, length));
            ASSERT_EQ(key.size(), length);
            seen.insert(key);
        }
        EXPECT_EQ(seen.size(), 16) << length;
    }
    // A refused length must also clear the old key, so that a caller who ignores the result does
    // not go on with stale bytes.
    for (int length : { -1, 0, 15, 17, 64 }) {
        QByteArray key("stale");
        EXPECT_FALSE(ZoAesEncrypt::generateAesKey(key, length)) << length;
        EXPECT_TRUE(key.isEmpty());
    }
}

TEST(JsonHelper, CompactTextAndObjectsOnly)
{
    QJsonObject o;
    o.insert(QStringLiteral("private_key"), QStringLiteral("k"));
    o.insert(QStringLiteral("nonce"), QStringLiteral("n"));
    // QJsonObject keeps its keys sorted, so nonce comes first although it was inserted last.
    EXPECT_EQ(
        JsonHelper::convertQJsonToString(o), QStringLiteral(R"({"nonce":"n","private_key":"k"})"));
    EXPECT_EQ(JsonHelper::convertByteArrayToQJson(R"({"a": [1, 2]})")
                  .value(QStringLiteral("a"))
                  .toArray()
                  .size(),
        2);
    // In a raw string the escape reaches the JSON parser untouched, which must turn it into one
    // character.
    EXPECT_EQ(JsonHelper::convertStringToQJson(QStringLiteral(R"({"t": "\u00e9"})"))
                  .value(QStringLiteral("t"))
                  .toString(),
        QString(QChar(0xe9)));
    // Valid JSON that is not an object, broken text and empty text all give an empty object, so a
    // caller cannot tell them from "{}".
    EXPECT_TRUE(JsonHelper::convertByteArrayToQJson("[1]").isEmpty());
    EXPECT_TRUE(JsonHelper::convertByteArrayToQJson("{broken").isEmpty());
    EXPECT_TRUE(JsonHelper::convertStringToQJson(QString()).isEmpty());
}

} // namespace
