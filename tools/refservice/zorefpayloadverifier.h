#pragma once

#include <map>
#include <string>

namespace zoai::refservice {

/// A request that arrived in an EventPayload, after its signature was checked.
struct ZoRefVerifiedRequest
{
    std::map<std::string, std::string> header;
    std::string body;
    std::string requestId; ///< header "request_id", empty when absent
};

/// Outcome of checking one payload. Codes double as the "code" of the error answer.
enum class ZoRefVerifyResult {
    Ok = 0,
    Undecodable = 40001, ///< not a compact EventPayload with both fields
    MissingRequestId = 40003, ///< nothing to address an answer to
    BadAccessId = 40101,
    BadContentMd5 = 40102,
    BadSignature = 40103,
};

/// Decodes payload as cloudnotify::proto::clouddisk::EventPayload and checks "access_id",
/// "content_md5" (lower-case hex MD5 of event_data) and "signature" (lower-case hex HMAC-SHA1
/// keyed with signKey over the 32 characters of content_md5). Comparisons take constant time.
/// out is filled as far as decoding got, so a refused request can still be answered by id.
ZoRefVerifyResult verifyPayload(const std::string& payload, const std::string& accessId,
    const std::string& signKey, ZoRefVerifiedRequest& out);

/// The message of an error answer for result, e.g. "signature mismatch".
const char* verifyResultText(ZoRefVerifyResult result);

/// Lower-case hex MD5 of data.
std::string md5Hex(const std::string& data);
/// Lower-case hex HMAC-SHA1 of message keyed with key.
std::string hmacSha1Hex(const std::string& key, const std::string& message);

} // namespace zoai::refservice
