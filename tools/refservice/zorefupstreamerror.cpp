/*
 * Turns a fault into the fixed text, HTTP status and wait that a client is given, computing them
 * from the stored fields alone.
 */
#include "zorefupstreamerror.h"

#include <algorithm>

namespace zoai::refservice {

std::string ZoRefUpstreamError::msg() const
{
    switch (fault) {
    case ZoRefUpstreamFault::Unreachable:
        return "upstream unreachable";
    case ZoRefUpstreamFault::HttpStatus:
        return "upstream answered HTTP " + std::to_string(upstreamStatus);
    case ZoRefUpstreamFault::StreamCut:
        return "upstream stream cut";
    case ZoRefUpstreamFault::MalformedChunk:
        return "upstream sent a malformed chunk";
    case ZoRefUpstreamFault::UpstreamError:
        return "upstream reported an error";
    case ZoRefUpstreamFault::TlsFailure:
        return "upstream TLS handshake failed";
    case ZoRefUpstreamFault::Timeout:
        return "upstream timed out";
    case ZoRefUpstreamFault::RateLimited:
        return "upstream rate limited, retry in " + std::to_string(retryAfterSeconds()) + " s";
    case ZoRefUpstreamFault::QuestionTooLong:
        return "question too long for the model";
    case ZoRefUpstreamFault::ConversationTooLong:
        return "conversation too long for the model";
    }
    // Reached only if fault holds a value outside the enumeration; the switch has no default, so
    // compilers can warn when a new enumerator lacks a text.
    return "upstream failed";
}

int ZoRefUpstreamError::httpStatus() const
{
    switch (fault) {
    case ZoRefUpstreamFault::Timeout:
        return 504;
    case ZoRefUpstreamFault::RateLimited:
        return 429;
    case ZoRefUpstreamFault::QuestionTooLong:
    case ZoRefUpstreamFault::ConversationTooLong:
        return 413;
    default:
        return 502;
    }
}

long long ZoRefUpstreamError::retryAfterSeconds() const
{
    // Rounds up so that a client never comes back early: 1500 ms gives 2 s. Both 0 and the "none"
    // value -1 divide to 0 and are lifted to 1.
    return std::max<long long>(1, (retryAfterMs + 999) / 1000);
}

} // namespace zoai::refservice
