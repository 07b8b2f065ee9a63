#pragma once

#include <string>
#include <string_view>

namespace zoai::refservice {

/// What an upstream's refusal (an HTTP status other than 200) says beyond its status.
struct ZoRefUpstreamRefusal
{

    /// Whether the upstream refused the request as longer than the model's context: 413, or 400
    /// with an error whose code, type or message speaks of the context length, in the shapes of
    /// llama.cpp ("exceeds the available context size", "exceed_context_size_error"), vLLM and
    /// OpenAI ("maximum context length", "context_length_exceeded"), Mistral, OpenRouter, Anthropic
    /// ("prompt is too long") and Gemini ("input token count"). body is the start of the refusal's
    /// body; a body that is no JSON is read as text.
    static bool isContextOverflow(int status, const std::string& body);

    /// The wait an upstream asks for, in milliseconds, from its "retry-after-ms" header (as OpenAI
    /// sends it) or else its "Retry-After" header (seconds, or an HTTP date); -1 when neither says
    /// anything usable.
    static long long retryAfterMs(
        std::string_view retryAfterMsHeader, std::string_view retryAfterHeader);
};

} // namespace zoai::refservice
