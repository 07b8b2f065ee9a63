#pragma once

#include "cannedtlsserver.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "host/zohosttls.h"
#include "support/eventloop.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

namespace securitytest {

/// The service's side of an RSA key: the private key, and the public key in the two PEM forms.
struct RsaKey
{
    CryptoPP::RSA::PrivateKey priv;
    QByteArray spkiPem; ///< "PUBLIC KEY"
    QByteArray pkcs1Pem; ///< "RSA PUBLIC KEY"
    QByteArray spkiBody; ///< the Base64 lines of spkiPem, each ending in a line feed

    /// "public_key" as the key service sends it: Base64 of the PEM text.
    QString publicKeyField() const { return QString::fromLatin1(spkiPem.toBase64()); }

    /// Decrypts a Base64 RSA-OAEP (SHA-256) ciphertext; "<invalid>" when it does not decrypt.
    QByteArray decrypt(const QByteArray& base64) const
    {
        const QByteArray cipher = QByteArray::fromBase64(base64);
        CryptoPP::AutoSeededRandomPool rng;
        CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA256>>::Decryptor dec(priv);
        QByteArray plain(
            static_cast<int>(dec.MaxPlaintextLength(static_cast<size_t>(cipher.size()))), '\0');
        if (plain.isEmpty())
            return QByteArrayLiteral("<invalid>");
        const CryptoPP::DecodingResult r = dec.Decrypt(rng,
            reinterpret_cast<const CryptoPP::byte*>(cipher.constData()),
            static_cast<size_t>(cipher.size()), reinterpret_cast<CryptoPP::byte*>(plain.data()));
        if (!r.isValidCoding)
            return QByteArrayLiteral("<invalid>");
        plain.truncate(static_cast<int>(r.messageLength));
        return plain;
    }
};

inline QByteArray drain(CryptoPP::ByteQueue& queue)
{
    QByteArray out(static_cast<int>(queue.MaxRetrievable()), '\0');
    queue.Get(reinterpret_cast<CryptoPP::byte*>(out.data()), static_cast<size_t>(out.size()));
    return out;
}

// PEM wraps its Base64 at 64 columns.
inline QByteArray pemBody(const QByteArray& der)
{
    const QByteArray b64 = der.toBase64();
    QByteArray body;
    for (int i = 0; i < b64.size(); i += 64)
        body += b64.mid(i, 64) + '\n';
    return body;
}

/// One 2048-bit key for the whole test program (made on first use).
inline const RsaKey& rsaKey()
{
    static const RsaKey key = [] {
        CryptoPP::AutoSeededRandomPool rng;
        RsaKey k;
        k.priv.GenerateRandomWithKeySize(rng, 2048);
        CryptoPP::RSA::PublicKey pub(k.priv);
        CryptoPP::ByteQueue spki;
        pub.DEREncode(spki);
        k.spkiBody = pemBody(drain(spki));
        k.spkiPem = "-----BEGIN PUBLIC KEY-----\n" + k.spkiBody + "-----END PUBLIC KEY-----\n";
        CryptoPP::ByteQueue pkcs1;
        pub.DEREncodePublicKey(pkcs1);
        k.pkcs1Pem = "-----BEGIN RSA PUBLIC KEY-----\n" + pemBody(drain(pkcs1))
            + "-----END RSA PUBLIC KEY-----\n";
        return k;
    }();
    return key;
}

/// The key service's answer for a valid key.
inline QByteArray keyAnswer(const QByteArray& ttl = "3600000", const QByteArray& id = "key-1")
{
    return R"({"code":0,"msg":"ok","data":{"ttl":)" + ttl + R"(,"id":")" + id
        + R"(","public_key":")" + rsaKey().publicKeyField().toLatin1() + R"("}})";
}

/// A fresh profile with default services and log capture; a loopback TLS key service whose
/// certificate is trusted and which is the domain "aiapichatserverv5".
class KeyServiceFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ZoHostProfile::instance().clear();
        ZoHostRuntime::installDefaultServices();
        ZoHostProfile::instance().setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
        ASSERT_GE(ZoHostTls::applyToDefaultConfiguration(), 0);
        ASSERT_TRUE(server.start());
        ZoHostProfile::instance().setValue(
            QStringLiteral("domains/aiapichatserverv5"), server.baseUrl());
        ZoHostRuntime::startLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
    }
    void TearDown() override
    {
        ZoHostRuntime::stopLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        ZoHostProfile::instance().clear();
        ZoHostRuntime::installDefaultServices();
    }

    static QStringList logs() { return ZoHostRuntime::capturedLogLines(); }
    static QString info(const QString& message)
    {
        return QStringLiteral("ZoAiChatClient info ") + message;
    }
    static QString warning(const QString& message)
    {
        return QStringLiteral("ZoAiChatClient warning ") + message;
    }
    /// No captured line holds secret.
    static bool nothingLogged(const QString& secret)
    {
        for (const QString& line : logs())
            if (line.contains(secret))
                return false;
        return true;
    }

    CannedTlsServer server;
};

} // namespace securitytest
