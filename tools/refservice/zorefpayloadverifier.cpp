/*
 * Decides whether an encoded event is accepted by checking its headers against the configured
 * credentials. The checks run from decoding to the signature, and the first one that fails gives
 * the result. The signature is an HMAC over the hex text of the body's MD5, not over the body
 * itself.
 */
#include "zorefpayloadverifier.h"

#include "gen-cpp/eventpayload_types.h"
#include "zocompactdecoder.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zoai::refservice {

namespace {

std::string toHex(const unsigned char* data, unsigned int length)
{
    // Lower case matters, since the results are compared byte for byte: the byte 0x3f gives "3f".
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t { length } * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// Unequal lengths return at once; for equal ones the time does not depend on where the texts
// differ. Two empty texts count as equal.
bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string headerValue(const std::map<std::string, std::string>& header, const char* name)
{
    auto it = header.find(name);
    return it == header.end() ? std::string() : it->second;
}

} // namespace

std::string md5Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    return toHex(digest, length);
}

std::string hmacSha1Hex(const std::string& key, const std::string& message)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
            &length))
        return {};
    return toHex(digest, length);
}

ZoRefVerifyResult verifyPayload(const std::string& payload, const std::string& accessId,
    const std::string& signKey, ZoRefVerifiedRequest& out)
{
    cloudnotify::proto::clouddisk::EventPayload decoded;
    if (!ZoCompactDecoder::decode(payload.data(), payload.size(), decoded))
        return ZoRefVerifyResult::Undecodable;
    // out is filled before the remaining checks, so a refused request still carries its header and
    // body: only Ok means that they passed. It stays untouched when decoding fails.
    out.header = std::move(decoded.header);
    out.body = std::move(decoded.event_data);
    out.requestId = headerValue(out.header, "request_id");
    if (out.requestId.empty())
        return ZoRefVerifyResult::MissingRequestId;
    // A missing header reads as empty and would equal an empty configured id, hence the first
    // test.
    if (accessId.empty() || !sameText(headerValue(out.header, "access_id"), accessId))
        return ZoRefVerifyResult::BadAccessId;
    const std::string md5 = md5Hex(out.body);
    if (!sameText(headerValue(out.header, "content_md5"), md5))
        return ZoRefVerifyResult::BadContentMd5;
    if (signKey.empty()
        || !sameText(headerValue(out.header, "signature"), hmacSha1Hex(signKey, md5)))
        return ZoRefVerifyResult::BadSignature;
    return ZoRefVerifyResult::Ok;
}

const char* verifyResultText(ZoRefVerifyResult result)
{
    // With no default label a compiler can warn about an unhandled result; the return after the
    // switch serves values outside the enumeration.
    switch (result) {
    case ZoRefVerifyResult::Ok:
        return "ok";
    case ZoRefVerifyResult::Undecodable:
        return "malformed event payload";
    case ZoRefVerifyResult::MissingRequestId:
        return "missing request_id";
    case ZoRefVerifyResult::BadAccessId:
        return "unknown access_id";
    case ZoRefVerifyResult::BadContentMd5:
        return "content_md5 mismatch";
    case ZoRefVerifyResult::BadSignature:
        return "signature mismatch";
    }
    return "refused";
}

} // namespace zoai::refservice
