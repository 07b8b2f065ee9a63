#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// RSA encryption of the suite: RSAES-OAEP with SHA-256 (MGF1 with SHA-256, empty label).
class ZOAIHOST_EXPORT ZoRsaEncrypt
{
public:
    /// Encrypts plain under the public key whose PEM body (the Base64 between the BEGIN and END
    /// lines, line breaks allowed; whole PEM text is accepted too) is keyBody. The key may be a
    /// SubjectPublicKeyInfo ("PUBLIC KEY") or a PKCS#1 RSAPublicKey ("RSA PUBLIC KEY"); its
    /// modulus must have 2048 to 16384 bits. out = Base64 of the ciphertext, one line.
    /// False (out empty) on a bad key, a plaintext too long for the key, or any failure.
    static bool rsaEncrypt(const QString& keyBody, const QByteArray& plain, QString& out);
};
