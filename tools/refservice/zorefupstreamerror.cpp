/*
 * Turns the fault of a failed upstream turn into the client's answer, a fixed text and an HTTP
 * status; the only detail added is the status number quoted for HttpStatus.
 */
#include "zorefupstreamerror.h"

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
    }
    // Reached only when fault holds a value outside the enumerators, since each of them returns
    // above.
    return "upstream failed";
}

int ZoRefUpstreamError::httpStatus() const
{
    return fault == ZoRefUpstreamFault::Timeout ? 504 : 502;
}

} // namespace zoai::refservice
