#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zoai::refservice {

/// Faults the key service can be told to show, for every fetch of a run or one fetch at a time.
enum class ZoRefKeyFault {
    None,
    Code, ///< "code" 50001 with the usual data
    TtlZero, ///< "ttl" 0
    TtlString, ///< "ttl" as a decimal string ("3600000"), which clients must accept
    Http500, ///< HTTP 500 with a JSON error body
    Empty, ///< HTTP 200 with an empty body
    Rotate, ///< a new key id on every fetch; requests with an older id are refused
};

/// Parses "none", "code", "ttl0", "ttl_string", "http500", "empty" or "rotate".
bool parseKeyFault(const std::string& text, ZoRefKeyFault& out);

/// Configuration of the chat API and the key service. The access id, the secret key, the fixed
/// AES key and IV and the RSA private key are secrets of the deployment: never logged.
struct ZoRefHttpConfig
{
    std::string accessId; ///< access id of signed requests (16 characters)
    std::string secretKey; ///< HMAC-SHA1 key of signed requests (32 characters)
    bool encryption = true; ///< payload encryption on: non-JSON bodies are fixed-key AES-CBC text
    std::string aesKeyBase64; ///< fixed AES-256 key, 44 Base64 characters
    std::string aesIv; ///< fixed AES IV, 16 characters used as 16 bytes
    std::string rsaKeyFile; ///< PEM RSA private key; empty: a 2048-bit pair made at start
    std::int64_t keyTtlMs = 3600000; ///< "ttl" of the key service answer
    int encryptionTtlSeconds = -1; ///< "X-Encryption-TTL" of answers; -1: the key's time left
    ZoRefKeyFault keyFault = ZoRefKeyFault::None;
    /// A request path that ends with one of these is a chat API request.
    std::vector<std::string> apiPathSuffixes { "/api/v1/chat" };
};

} // namespace zoai::refservice
