#pragma once

#include "common/zoaistreaminfo.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

/// The key that the data of a request's answers is decrypted with.
struct DecryptionKey
{
    /// The request's own AES-256-GCM key (enable_v5); otherwise the fixed AES-256-CBC material.
    bool enableV5 = false;
    /// Base64 texts of the request's key and nonce. Secrets: never log them.
    QString aesKey;
    QString aesNonce;
};

/// Parses one answer unit of an HTTP request and, when decrypt is set and the answer has a "data"
/// member, replaces "data" by the object its ciphertext holds: AES-256-GCM with the record's
/// aesKey and aesNonce for enable_v5 requests, the fixed AES-256-CBC material otherwise.
///
/// The error slot (may be null) is set to {"code": 60003, "msg": parser text} when the unit, or
/// the decrypted data, is not JSON, and to {"code": 60004, "msg": "decrypt failure"} when the data
/// cannot be decrypted; the object is then returned as far as it was read (empty for a unit that
/// is not JSON, with the still-encrypted "data" otherwise).
QJsonObject decryptResponse(
    const QByteArray& unit, QJsonObject* error, const DecryptionKey& key, bool decrypt);
/// The same with the key of the request's record.
QJsonObject decryptResponse(
    const QByteArray& unit, QJsonObject* error, const ZoAiChat::StreamInfo& record, bool decrypt);
