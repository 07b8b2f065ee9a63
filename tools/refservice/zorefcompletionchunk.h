#pragma once

#include <string>

namespace zoai::refservice {

/// What one event of a streamed chat completion says, for its first choice.
struct ZoRefCompletionChunk
{
    enum class Kind {
        Delta, ///< text and/or a finish reason (both may be empty: a role or usage chunk)
        Done, ///< "[DONE]", the end of the stream
        Error, ///< an "error" object instead of a chunk
        Malformed, ///< not JSON, or not shaped like a chunk
    };
    Kind kind = Kind::Delta;
    std::string text; ///< choices[0].delta.content
    std::string finishReason; ///< choices[0].finish_reason when it is set ("stop", "length", ...)
    std::string error; ///< the error's "message" as the upstream sent it (may quote secrets)
};

/// Reads the data of one event of a chat-completions stream.
ZoRefCompletionChunk parseCompletionChunk(const std::string& data);

} // namespace zoai::refservice
