#pragma once

#include <QtCore/QByteArray>
#include <memory>

namespace zoai::refservice {

/// AES-256-CBC with PKCS#7 padding. False on a key that is not 32 bytes, an IV that is not
/// 16 bytes, or (decrypting) a length that is not a positive multiple of 16 or bad padding.
bool aesCbcEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& out);
bool aesCbcDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, QByteArray& out);

/// AES-256-GCM, any IV length (24-byte IVs go through GHASH), no AAD; out = ciphertext followed
/// by the 16-byte tag. Decryption fails on data shorter than the tag or a tag mismatch.
bool aesGcmEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, QByteArray& out);
bool aesGcmDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, QByteArray& out);

/// Strict standard Base64 with padding; false on any other character or a bad length.
bool base64Decode(const QByteArray& text, QByteArray& out);

/// An RSA key pair of the key service. Thread-safe after construction (read-only).
class ZoRefRsaKey
{
public:
    /// A fresh key pair of bits bits; null on failure.
    static std::shared_ptr<ZoRefRsaKey> generate(int bits = 2048);
    /// The private key of a PEM file (PKCS#8 or PKCS#1); null with a reason on failure.
    static std::shared_ptr<ZoRefRsaKey> load(const std::string& pemFile, std::string& error);
    ~ZoRefRsaKey();
    ZoRefRsaKey(const ZoRefRsaKey&) = delete;
    ZoRefRsaKey& operator=(const ZoRefRsaKey&) = delete;

    /// PEM SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----" ...).
    QByteArray publicKeyPem() const;
    /// RSA-OAEP with SHA-256 (and MGF1-SHA-256) decryption.
    bool decrypt(const QByteArray& cipher, QByteArray& plain) const;

private:
    explicit ZoRefRsaKey(void* key)
        : key(key)
    { }
    void* key; // EVP_PKEY*
};

/// RSA-OAEP-SHA-256 encryption with a PEM public key (SubjectPublicKeyInfo), as clients do it.
bool rsaOaepEncrypt(const QByteArray& publicKeyPem, const QByteArray& plain, QByteArray& out);

} // namespace zoai::refservice
