#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zoai::refservice {

/// Where chat turns go when a language model answers them instead of the built-in assistant: an
/// OpenAI-compatible chat-completions endpoint, asked to stream. The API key is a secret of the
/// deployment: it goes into the upstream's Authorization header and nowhere else.
struct ZoRefUpstreamConfig
{
    /// Base URL ("http://127.0.0.1:8080/v1": POST .../v1/chat/completions) or the full endpoint
    /// (a path that ends with "/chat/completions" is used as it is). Empty: the built-in assistant
    /// answers. Plain http only to loopback hosts; anything else must be https.
    std::string url;
    std::string model; ///< "model" of every request; empty: left out (single-model servers)
    std::string apiKey; ///< "Authorization: Bearer <key>"; empty: no Authorization header
    std::string systemPrompt; ///< first message of every request; empty: none
    std::string caFile; ///< PEM CAs trusted for an https upstream besides the system's
    int timeoutMs = 60000; ///< longest silence of the upstream once the request is sent
    /// Name look-up, connection, TLS handshake and request; also the longest wait for the body
    /// of a refusal (an error status whose body never comes).
    int connectTimeoutMs = 10000;
    /// Longest wait between attempts that a rate-limited turn (429, or 503 with Retry-After)
    /// accepts; an upstream that asks for more ends the turn at once.
    int retryMaxWaitMs = 10000;
    int mergeMs = 20; ///< text arriving within this window goes out as one section; 0: none
    int historyTurns = 16; ///< question/answer pairs kept per conversation
    /// Text kept per conversation: 8 KiB is about 2000 tokens, half of the 4096-token context
    /// small local models are often run with, which leaves the rest to the system prompt, the
    /// question and the answer.
    std::size_t historyBytes = std::size_t { 8 } * 1024;
    std::size_t historySessions = 1000; ///< conversations kept; the least recently used goes
    /// Receives one line per failure or cancellation (no secrets); empty: nothing is logged.
    /// Called on the service's I/O thread.
    std::function<void(const std::string&)> log;
};

} // namespace zoai::refservice
