/*
 * Turns one received JSON unit into an object whose "data" is readable. The record overload only
 * packs the key fields and forwards to the DecryptionKey one, which parses the outer JSON,
 * decrypts "data" and parses the plaintext as a second JSON document. A failure goes to the error
 * slot, while the return value keeps what had been read by then.
 */
#include "security/decryptresponse.h"

#include "common/zoaierrors.h"
#include "security/aescipher.h"
#include "security/fixedaeskeymaterial.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonParseError>
#include <QtCore/QJsonValue>

QJsonObject decryptResponse(
    const QByteArray& unit, QJsonObject* error, const ZoAiChat::StreamInfo& record, bool decrypt)
{
    return decryptResponse(
        unit, error, DecryptionKey { record.enableV5, record.aesKey, record.aesNonce }, decrypt);
}

QJsonObject decryptResponse(
    const QByteArray& unit, QJsonObject* error, const DecryptionKey& key, bool decrypt)
{
    QJsonParseError parse {};
    const QJsonDocument document = QJsonDocument::fromJson(unit, &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = makeError(ZoAiChat::ErrorCode::InvalidJson, parse.errorString());
        return {};
    }
    QJsonObject answer = document.object();
    const QLatin1String dataKey("data");
    if (!decrypt || !answer.contains(dataKey))
        return answer;

    // A "data" that is not a string (a plain object, say) decodes to nothing and fails below.
    const QByteArray cipher = QByteArray::fromBase64(answer.value(dataKey).toString().toLatin1());
    bool ok = false;
    QByteArray plain;
    if (key.enableV5) {
        // The key is decoded to raw bytes, but the nonce stays Base64 text, because encodeV5 uses
        // that text as the GCM IV: 16 random bytes become a 24-character IV. Decoding it here
        // would give a different IV and decryption would fail.
        plain = aesGcmDecrypt(
            QByteArray::fromBase64(key.aesKey.toLatin1()), key.aesNonce.toLatin1(), cipher, &ok);
    } else {
        const AesKeyMaterial material = fixedAesKeyMaterial();
        plain = aesCbcDecrypt(material.key, material.iv, cipher, &ok);
    }
    if (!ok) {
        if (error)
            *error = makeError(
                ZoAiChat::ErrorCode::DecryptFailed, ZoAiChat::ErrorText::DecryptFailure);
        return answer;
    }

    const QJsonDocument inner = QJsonDocument::fromJson(plain, &parse);
    if (parse.error != QJsonParseError::NoError) {
        if (error)
            *error = makeError(ZoAiChat::ErrorCode::InvalidJson, parse.errorString());
        return answer;
    }
    // Plaintext that is a JSON array has no object, so "data" then becomes an empty one.
    answer.insert(dataKey, inner.object());
    return answer;
}
