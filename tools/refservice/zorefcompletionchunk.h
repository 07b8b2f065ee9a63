#pragma once

#include <QtCore/QString>
#include <string>

namespace zoai::refservice {

/// What one event of a streamed chat completion says, for its first choice.
struct ZoRefCompletionChunk
{
    enum class Kind {
        Delta, ///< text, reasoning and/or a finish reason (all may be empty: a role or usage chunk)
        Done, ///< "[DONE]", the end of the stream
        Error, ///< an error instead of a chunk
        Malformed, ///< not JSON, or not shaped like a chunk
    };
    Kind kind = Kind::Delta;
    /// choices[0].delta.content: a string, or the text parts of an array of parts. May hold the
    /// lone surrogates of ZoRefTextJoiner (a character cut between chunks).
    QString text;
    /// choices[0].delta.reasoning_content or .reasoning (llama.cpp, vLLM, DeepSeek, Ollama,
    /// OpenRouter), or the "thinking" parts of an array of parts (Mistral).
    QString reasoning;
    std::string finishReason; ///< choices[0].finish_reason when it is set ("stop", "length", ...)
    std::string error; ///< the error's "message" as the upstream sent it (may quote secrets)
};

/// Reads the data of one event of a chat-completions stream. An error is an "error" member
/// that is not null, a root "object" of "error" (vLLM), a finish reason of "error"
/// (OpenRouter), or any event marked as an error (isErrorEvent: "event: error", "error:").
ZoRefCompletionChunk parseCompletionChunk(const std::string& data, bool isErrorEvent = false);

} // namespace zoai::refservice
