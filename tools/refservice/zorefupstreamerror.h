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
    UpstreamError = 50205, ///< the stream reported an error (an error object, line or event)
    TlsFailure = 50206, ///< TLS handshake failed (certificate not trusted, wrong host, ...)
    Timeout = 50401, ///< the upstream was silent longer than the configured time-out
    RateLimited = 42901, ///< still refused with 429 (or 503 and a wait) after the retries
    QuestionTooLong = 41321, ///< the question alone is longer than the model's context
    ConversationTooLong = 41322, ///< too long for the model's context even with half the history
};

/// The error answer of a failed turn: {"code": code, "msg": msg}, with the HTTP status of an
/// answer whose head has not gone out yet ("status" header on the push connection).
struct ZoRefUpstreamError
{
    ZoRefUpstreamFault fault = ZoRefUpstreamFault::Unreachable;
    int upstreamStatus = 0; ///< the upstream's HTTP status, for HttpStatus
    /// HttpStatus: the wait the upstream asked for (-1: none). RateLimited: the wait to tell the
    /// client.
    long long retryAfterMs = -1;
    /// HttpStatus: the upstream refused the request as longer than the model's context.
    bool contextOverflow = false;

    int code() const { return static_cast<int>(fault); }
    /// Fixed texts: nothing the upstream sent (it may quote the API key) reaches the client.
    std::string msg() const;
    /// 504 for a time-out, 429 when rate limited, 413 for a prompt too long, else 502.
    int httpStatus() const;
    /// The whole seconds to wait before asking again (at least 1), for RateLimited.
    long long retryAfterSeconds() const;
};

} // namespace zoai::refservice
