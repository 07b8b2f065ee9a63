#include "security/aescipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/modes.h>
#include <exception>
#include <string>

namespace {

constexpr int kKeyBytes = 32;
constexpr int kTagBytes = 16;
constexpr int kBlockBytes = 16;

const CryptoPP::byte* bytes(const QByteArray& a)
{
    return reinterpret_cast<const CryptoPP::byte*>(a.constData());
}

size_t length(const QByteArray& a)
{
    return static_cast<size_t>(a.size());
}

QByteArray toQByteArray(const std::string& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

QByteArray result(QByteArray value, bool success, bool* ok)
{
    if (ok)
        *ok = success;
    return success ? value : QByteArray();
}

// Runs one cipher pass; every Crypto++ failure (and an allocation failure) becomes false, so that
// no exception leaves this file.
template<typename Pass> QByteArray run(Pass pass, bool* ok)
{
    std::string out;
    bool success = false;
    try {
        success = pass(out);
    } catch (const std::exception&) {
        success = false;
    }
    return result(success ? toQByteArray(out) : QByteArray(), success, ok);
}

} // namespace

QByteArray aesGcmEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, bool* ok)
{
    if (key.size() != kKeyBytes || iv.isEmpty())
        return result({}, false, ok);
    return run(
        [&](std::string& out) {
            out.reserve(length(plain) + kTagBytes);
            CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
            enc.SetKeyWithIV(bytes(key), length(key), bytes(iv), length(iv));
            CryptoPP::ArraySource source(bytes(plain), length(plain), true,
                new CryptoPP::AuthenticatedEncryptionFilter(
                    enc, new CryptoPP::StringSink(out), false, kTagBytes));
            return out.size() == length(plain) + kTagBytes;
        },
        ok);
}

QByteArray aesGcmDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool* ok)
{
    if (key.size() != kKeyBytes || iv.isEmpty() || data.size() < kTagBytes)
        return result({}, false, ok);
    return run(
        [&](std::string& out) {
            out.reserve(length(data) - kTagBytes);
            CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
            dec.SetKeyWithIV(bytes(key), length(key), bytes(iv), length(iv));
            // The tag is checked before anything reaches the sink: a mismatch throws and the
            // partial plaintext is discarded with it.
            CryptoPP::AuthenticatedDecryptionFilter filter(dec, new CryptoPP::StringSink(out),
                CryptoPP::AuthenticatedDecryptionFilter::MAC_AT_END
                    | CryptoPP::AuthenticatedDecryptionFilter::THROW_EXCEPTION,
                kTagBytes);
            CryptoPP::ArraySource source(
                bytes(data), length(data), true, new CryptoPP::Redirector(filter));
            return filter.GetLastResult();
        },
        ok);
}

QByteArray aesCbcEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, bool* ok)
{
    if (key.size() != kKeyBytes || iv.size() != kBlockBytes)
        return result({}, false, ok);
    return run(
        [&](std::string& out) {
            out.reserve(length(plain) + kBlockBytes);
            CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc;
            enc.SetKeyWithIV(bytes(key), length(key), bytes(iv), length(iv));
            CryptoPP::ArraySource source(bytes(plain), length(plain), true,
                new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(out),
                    CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
            return true;
        },
        ok);
}

QByteArray aesCbcDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool* ok)
{
    if (key.size() != kKeyBytes || iv.size() != kBlockBytes || data.isEmpty()
        || data.size() % kBlockBytes != 0)
        return result({}, false, ok);
    return run(
        [&](std::string& out) {
            out.reserve(length(data));
            CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec;
            dec.SetKeyWithIV(bytes(key), length(key), bytes(iv), length(iv));
            // Bad padding throws InvalidCiphertext.
            CryptoPP::ArraySource source(bytes(data), length(data), true,
                new CryptoPP::StreamTransformationFilter(dec, new CryptoPP::StringSink(out),
                    CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
            return true;
        },
        ok);
}
