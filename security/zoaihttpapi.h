#pragma once

#include <QtCore/QByteArray>

namespace ZoAiChat {
namespace HttpApi {

/// Encrypts plain under a fresh AES-256 key (32 random bytes) and nonce (16 random bytes) with
/// AES-256-GCM, the IV being the nonce's Base64 text (24 bytes). out = ciphertext followed by the
/// 16-byte tag, not yet Base64. key and nonce receive the raw bytes (secrets: never log them).
/// False when no random bytes were to be had (out unchanged) or the cipher failed.
bool encodeV5(const QByteArray& plain, QByteArray& key, QByteArray& nonce, QByteArray& out);

} // namespace HttpApi
} // namespace ZoAiChat
