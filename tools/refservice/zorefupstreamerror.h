#pragma once

#include <string>

namespace zoai::refservice {

/// Why a chat turn that went to the upstream model failed. The values are the "code" of the
/// error answer the client receives.
enum class ZoRefUpstreamFault {
    Unreachable = 50201, ///< name look-up or connection failed, or the connection closed early
    HttpStatus = 50202, ///< the upstream answered with a status other than 200
    StreamCut = 50203, ///< the event stream ended before the answer was complete
    MalformedChunk = 50204, ///< a stream event that is not a chat-completion chunk
    UpstreamError = 50205, ///< the stream carried an error object
    TlsFailure = 50206, ///< TLS handshake failed (certificate not trusted, wrong host, ...)
    Timeout = 50401, ///< the upstream was silent longer than the configured time-out
};

/// The error answer of a failed turn: {"code": code, "msg": msg}, with the HTTP status of an
/// answer whose head has not gone out yet ("status" header on the push connection).
struct ZoRefUpstreamError
{
    ZoRefUpstreamFault fault = ZoRefUpstreamFault::Unreachable;
    int upstreamStatus = 0; ///< the upstream's HTTP status, for HttpStatus

    int code() const { return static_cast<int>(fault); }
    /// Fixed texts: nothing the upstream sent (it may quote the API key) reaches the client.
    std::string msg() const;
    /// 504 for a time-out, else 502.
    int httpStatus() const;
};

} // namespace zoai::refservice
