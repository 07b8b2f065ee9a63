#pragma once

#include <string>

namespace zoai::refservice {

/// The signature headers of one request, as received.
struct ZoRefSignedHeaders
{
    std::string method; ///< the request method ("POST"; case does not matter)
    std::string path; ///< the request target's path, as sent (percent-encoded)
    std::string date; ///< "Date"
    std::string contentType; ///< "Content-Type"
    std::string contentMd5; ///< "Content-MD5"
    std::string clientType; ///< "X-Client-Type"
    std::string authorization; ///< "Authorization": "QEL:<access id>:<signature>"
};

/// Outcome of a signature check; the codes double as the "code" of the 401 answer.
enum class ZoRefSignResult {
    Ok = 0,
    MissingHeaders = 40111, ///< a signature header is missing, or Authorization is malformed
    BadAccessId = 40112,
    BadContentMd5 = 40113, ///< Content-MD5 is not the digest of the body
    BadSignature = 40114,
};

/// "signature headers missing", "access id mismatch", "content md5 mismatch", "signature mismatch".
const char* signResultText(ZoRefSignResult result);

/// Base64 of the 32 lower-case hex digits of the body's MD5 (44 characters).
std::string contentMd5(const std::string& body);

/// method&path&date&contentMd5&contentType&clientType, all lower-cased.
std::string textToSign(const ZoRefSignedHeaders& headers);

/// Base64 of the 40 lower-case hex digits of HMAC-SHA1(secretKey, text) (56 characters).
std::string httpSignature(const std::string& secretKey, const std::string& text);

/// "QEL:" accessId ":" httpSignature(secretKey, textToSign(headers)).
std::string buildAuthorization(
    const std::string& accessId, const std::string& secretKey, const ZoRefSignedHeaders& headers);

/// Checks the headers against the credentials. checkBody: also require Content-MD5 to be the
/// digest of body (a GET has no body to compare with). Comparisons take constant time.
ZoRefSignResult verifyHttpSignature(const ZoRefSignedHeaders& headers, const std::string& body,
    bool checkBody, const std::string& accessId, const std::string& secretKey);

/// The current UTC time as "Tue, 05 Mar 2024 09:07:01 GMT".
std::string httpDateNow();

} // namespace zoai::refservice
