#pragma once

#include <QtCore/QByteArray>

// AES-256 payload ciphers of HTTP bodies. Each returns an empty array and sets *ok to false on
// any failure of the cipher (a key that is not 32 bytes, a wrong IV size, a tag mismatch, bad
// padding); *ok is true on success. ok may be null. Nothing here throws.

/// AES-256-GCM, no additional authenticated data: the ciphertext (as long as plain) followed by
/// the 16-byte tag. Any non-empty IV; lengths other than 12 bytes go through GHASH.
QByteArray aesGcmEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, bool* ok);
/// Inverse of aesGcmEncrypt: data is the ciphertext followed by the 16-byte tag; fails when data
/// is shorter than the tag or the tag does not verify.
QByteArray aesGcmDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool* ok);

/// AES-256-CBC with a 16-byte IV and PKCS#7 padding (a whole block of padding when plain fills
/// its last block).
QByteArray aesCbcEncrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& plain, bool* ok);
/// Fails on a ciphertext whose length is not a positive multiple of 16 or whose padding is wrong.
QByteArray aesCbcDecrypt(
    const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool* ok);
