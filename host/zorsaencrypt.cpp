/*
 * Encrypts a short plaintext with a public key given as text. The text is reduced to its Base64
 * and decoded to DER, the DER is parsed in one of two key forms, and the key's numbers are checked
 * before a single OAEP operation. A step that fails or throws ends as false with an empty result,
 * so callers have one outcome to handle.
 */
#include "host/zorsaencrypt.h"

#include <QtCore/QStringList>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

namespace {

constexpr unsigned kMinModulusBits = 2048;
constexpr unsigned kMaxModulusBits = 16384;

QByteArray keyDer(const QString& keyBody)
{
    QString base64;
    const QStringList lines = keyBody.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // Trimming also takes the carriage return of CRLF text, which the strict decoder below
        // would refuse.
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("-----")))
            continue; // PEM armour lines
        base64 += t;
    }
    base64.remove(QLatin1Char(' '));
    base64.remove(QLatin1Char('\t'));
    if (base64.isEmpty())
        return {};
    // With this option a stray character yields no bytes at all instead of being skipped, and
    // rsaEncrypt() takes the empty result as a bad key.
    const auto decoded = QByteArray::fromBase64Encoding(
        base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded ? *decoded : QByteArray();
}

bool decodeKey(const QByteArray& der, CryptoPP::RSA::PublicKey& key)
{
    const auto* bytes = reinterpret_cast<const CryptoPP::byte*>(der.constData());
    const auto size = static_cast<size_t>(der.size());
    try {
        CryptoPP::ArraySource spki(bytes, size, true);
        key.BERDecode(spki); // SubjectPublicKeyInfo
        // Bytes left over after the structure mean the input is not exactly one key, so the other
        // form is tried.
        if (spki.MaxRetrievable() == 0)
            return true;
    } catch (...) { }
    try {
        // The first attempt may have consumed part of its source, so this one starts again from
        // the first byte.
        CryptoPP::ArraySource pkcs1(bytes, size, true);
        key.BERDecodePublicKey(pkcs1, false, size); // RSAPublicKey
        return pkcs1.MaxRetrievable() == 0;
    } catch (...) { }
    return false;
}

} // namespace

bool ZoRsaEncrypt::rsaEncrypt(const QString& keyBody, const QByteArray& plain, QString& out)
{
    out.clear();
    try {
        const QByteArray der = keyDer(keyBody);
        if (der.isEmpty())
            return false;
        CryptoPP::RSA::PublicKey key;
        if (!decodeKey(der, key))
            return false;
        const unsigned bits = key.GetModulus().BitCount();
        // An exponent of 1 would leave the padded message unencrypted, and an even one has no
        // matching private exponent.
        if (bits < kMinModulusBits || bits > kMaxModulusBits || key.GetPublicExponent() < 3
            || key.GetPublicExponent().IsEven())
            return false;
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Encryptor encryptor(key);
        const auto plainSize = static_cast<size_t>(plain.size());
        // OAEP spends two hashes and two bytes of the modulus length: a 2048-bit key leaves 256 -
        // 2 * 32 - 2 = 190 bytes for the plaintext.
        if (plainSize > encryptor.FixedMaxPlaintextLength())
            return false;
        QByteArray cipher(static_cast<int>(encryptor.CiphertextLength(plainSize)), '\0');
        encryptor.Encrypt(rng, reinterpret_cast<const CryptoPP::byte*>(plain.constData()),
            plainSize, reinterpret_cast<CryptoPP::byte*>(cipher.data()));
        out = QString::fromLatin1(cipher.toBase64());
        return true;
    } catch (...) {
        out.clear();
        return false;
    }
}
