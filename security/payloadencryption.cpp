/*
 * Offers two independent steps: encrypting a body under the fixed key, and wrapping a request's
 * own key and nonce with RSA for its headers. Both write their result only after the encryption
 * has succeeded, so on false the caller's buffer or request is as it was.
 */
#include "security/payloadencryption.h"

#include "host/jsonhelper.h"
#include "host/zorsaencrypt.h"
#include "security/aescipher.h"
#include "security/fixedaeskeymaterial.h"
#include "security/zoairsamanager.h"

#include <QtCore/QJsonObject>
#include <QtNetwork/QNetworkRequest>

bool encryptWithFixedKey(const QByteArray& plain, QByteArray& out)
{
    const AesKeyMaterial material = fixedAesKeyMaterial();
    bool ok = false;
    const QByteArray cipher = aesCbcEncrypt(material.key, material.iv, plain, &ok);
    if (!ok)
        return false;
    out = cipher.toBase64();
    return true;
}

bool setEncryptionHeaders(QNetworkRequest& request, const QString& aesKey, const QString& aesNonce,
    const QString& publicKey, const QString& rsaId)
{
    QJsonObject parameter;
    parameter.insert(QStringLiteral("nonce"), aesNonce);
    // Despite its name, this member carries the request's symmetric AES key.
    parameter.insert(QStringLiteral("private_key"), aesKey);
    const QByteArray plain = JsonHelper::convertQJsonToString(parameter).toUtf8();

    QString wrapped;
    const bool ok = ZoRsaEncrypt::rsaEncrypt(publicKeyBody(publicKey), plain, wrapped);
    if (!ok)
        return false;
    // A raw header value has to stay on one line, so line feeds go before the text is set.
    wrapped.remove(QLatin1Char('\n'));
    request.setRawHeader(QByteArrayLiteral("X-Encryption-Algorithm"), QByteArrayLiteral("AESGCM"));
    request.setRawHeader(QByteArrayLiteral("X-Encryption-Param"), wrapped.toUtf8());
    request.setRawHeader(QByteArrayLiteral("X-Encryption-App-Key"), QByteArrayLiteral("ai"));
    request.setRawHeader(QByteArrayLiteral("X-Encryption-ID"), rsaId.toUtf8());
    return true;
}
