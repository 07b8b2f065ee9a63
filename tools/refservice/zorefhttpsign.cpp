/*
 * Builds and checks the Authorization value of a request. Signing and checking both go through
 * textToSign and httpSignature, so a change to either alters both sides together, and clients that
 * sign for themselves must follow. The check recomputes the expected texts and compares them with
 * those received; nothing is decoded.
 */
#include "zorefhttpsign.h"

#include "zorefpayloadverifier.h"

#include <QtCore/QByteArray>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <openssl/crypto.h>

namespace zoai::refservice {

namespace {

std::string base64(const std::string& text)
{
    const QByteArray encoded = QByteArray(text.data(), static_cast<int>(text.size())).toBase64();
    return std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

bool sameText(const std::string& a, const std::string& b)
{
    // The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both strings.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

const char* signResultText(ZoRefSignResult result)
{
    switch (result) {
    case ZoRefSignResult::Ok:
        return "ok";
    case ZoRefSignResult::MissingHeaders:
        return "signature headers missing";
    case ZoRefSignResult::BadAccessId:
        return "access id mismatch";
    case ZoRefSignResult::BadContentMd5:
        return "content md5 mismatch";
    case ZoRefSignResult::BadSignature:
        return "signature mismatch";
    }
    return "signature mismatch";
}

std::string contentMd5(const std::string& body)
{
    return base64(md5Hex(body));
}

std::string textToSign(const ZoRefSignedHeaders& h)
{
    // An empty field keeps its separators: without a content type the text has "&&" before the
    // client type.
    std::string text = h.method + "&" + h.path + "&" + h.date + "&" + h.contentMd5 + "&"
        + h.contentType + "&" + h.clientType;
    // Lower-cases the path and the Base64 digest too. The unsigned char parameter matters, as
    // tolower is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string httpSignature(const std::string& secretKey, const std::string& text)
{
    return base64(hmacSha1Hex(secretKey, text));
}

std::string buildAuthorization(
    const std::string& accessId, const std::string& secretKey, const ZoRefSignedHeaders& headers)
{
    return "QEL:" + accessId + ":" + httpSignature(secretKey, textToSign(headers));
}

// The first failed test decides the result. An absent Content-Type is not reported as missing; it
// is signed as an empty field.
ZoRefSignResult verifyHttpSignature(const ZoRefSignedHeaders& headers, const std::string& body,
    bool checkBody, const std::string& accessId, const std::string& secretKey)
{
    if (headers.date.empty() || headers.contentMd5.empty() || headers.clientType.empty()
        || headers.authorization.rfind("QEL:", 0) != 0)
        return ZoRefSignResult::MissingHeaders;
    // "QEL:abc:xyz" leaves "abc:xyz"; the colon at 3 splits it into id "abc" and signature "xyz".
    const std::string rest = headers.authorization.substr(4);
    const auto colon = rest.find(':');
    if (colon == std::string::npos)
        return ZoRefSignResult::MissingHeaders;
    // A service without credentials accepts nobody.
    if (accessId.empty() || secretKey.empty() || !sameText(rest.substr(0, colon), accessId))
        return ZoRefSignResult::BadAccessId;
    // Even when this is skipped, the received Content-MD5 is still covered by the signature below.
    if (checkBody && !sameText(headers.contentMd5, contentMd5(body)))
        return ZoRefSignResult::BadContentMd5;
    if (!sameText(rest.substr(colon + 1), httpSignature(secretKey, textToSign(headers))))
        return ZoRefSignResult::BadSignature;
    return ZoRefSignResult::Ok;
}

std::string httpDateNow()
{
    // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January). Fixed names keep the date
    // independent of the locale.
    static const char* const kDays[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char* const kMonths[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    char text[40];
    // tm_year counts from 1900, so 124 gives 2024. The result has 29 characters, which fits the
    // buffer.
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
        utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

} // namespace zoai::refservice
