#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QNetworkRequest;

// The steps of HTTP payload encryption that need nothing but what they encrypt: the body under
// the deployment's fixed key, and the encryption headers of an AESGCM request. The per-request
// key of AESGCM requests is made by ZoAiChat::HttpApi::encodeV5.

/// Base64 of the body encrypted with AES-256-CBC under the deployment's fixed key material. False
/// (out unchanged) when the material is unusable: not configured, or of the wrong size.
bool encryptWithFixedKey(const QByteArray& plain, QByteArray& out);

/// Sets the four encryption headers of an AESGCM request: X-Encryption-Algorithm "AESGCM",
/// X-Encryption-Param (the request's key and nonce, Base64 texts, wrapped with the service's RSA
/// public key, line feeds removed), X-Encryption-App-Key "ai" and X-Encryption-ID rsaId. False
/// (nothing set) when the RSA wrapping failed. aesKey and aesNonce are secrets: never logged.
bool setEncryptionHeaders(QNetworkRequest& request, const QString& aesKey, const QString& aesNonce,
    const QString& publicKey, const QString& rsaId);
