#pragma once

#include <QtCore/QJsonObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace upstreamtest {

/// One step of a scripted answer, after its pause.
struct UpstreamStep
{
    enum Kind {
        Text, ///< a chat.completion.chunk whose delta carries value
        Delta, ///< a chat.completion.chunk whose delta is the JSON object value
        Finish, ///< a chunk with finish_reason value, then "data: [DONE]" and the end of the body
        Raw, ///< value as it is, as one HTTP chunk (a malformed line, an error event)
        End, ///< the end of the body, whatever came before
        Cut, ///< the connection closes without the end of the body
        Stall, ///< nothing more is sent until the peer closes the connection
        /// A model that goes on and on: a Text chunk of value every delayMs (at least 10) until
        /// the peer closes the connection.
        Endless,
    };
    Kind kind = Text;
    std::string value;
    int delayMs = 0;
};

/// How the server answers one request.
struct UpstreamScript
{
    int status = 200; ///< anything else: this status with errorBody, nothing streamed
    std::string errorBody;
    std::vector<std::pair<std::string, std::string>> headers; ///< of a refusal
    /// A refusal whose head says how long its body is, and then sends none.
    bool errorBodyNeverComes = false;
    std::vector<UpstreamStep> steps;

    /// 200, one Text step per piece (each after delayMs), then Finish with finishReason.
    static UpstreamScript answer(const std::vector<std::string>& pieces, int delayMs = 0,
        const std::string& finishReason = "stop");
    static UpstreamScript refusal(int status, const std::string& body,
        std::vector<std::pair<std::string, std::string>> headers = {});
    /// 200 and then each event as one HTTP chunk, as it is; the body ends after the last.
    static UpstreamScript raw(const std::vector<std::string>& events);
    UpstreamScript& then(UpstreamStep::Kind kind, std::string value = {}, int delayMs = 0);
};

/// A request as the server read it.
struct UpstreamRequest
{
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; ///< names lower-cased
    QJsonObject body;
};

/// A small OpenAI-compatible streaming chat-completions server on 127.0.0.1, plain or TLS, for
/// tests: each connection reads one request and plays the next queued script (chunked event
/// stream, "Connection: close"). Runs on threads of its own, so it keeps its timing and notices
/// a closing peer whatever the test thread is doing.
class ScriptedUpstream
{
public:
    struct Options
    {
        std::string certFile; ///< both set: TLS
        std::string keyFile;
    };

    explicit ScriptedUpstream(Options options = {});
    ~ScriptedUpstream();
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    /// "http://127.0.0.1:<port>/v1" (https with TLS).
    std::string baseUrl() const;
    std::uint16_t port() const { return portValue; }

    /// The script of a later request, in order; with none queued a request gets answer({"ok"}).
    void expect(UpstreamScript script);
    std::vector<UpstreamRequest> requests() const;
    bool waitForRequests(std::size_t count, int timeoutMs = 20000) const;
    /// Answers whose connection the peer closed before their script had finished.
    int peerClosed() const;
    bool waitForPeerClosed(int count, int timeoutMs = 20000) const;
    /// When the last of those closes was seen.
    std::chrono::steady_clock::time_point lastPeerClosedAt() const;

    /// A model with a context of tokens tokens: a request whose messages come to more (about
    /// bytesPerToken bytes of text a token, plus 4 tokens a message) is refused with 400 and
    /// refusalBody, without using up a queued script. tokens 0: no limit.
    void setContextLimit(int tokens, double bytesPerToken, std::string refusalBody);
    /// Requests refused by the context limit.
    int contextRefusals() const;
    /// The tokens of a request's messages, as the context limit counts them.
    static int promptTokens(const UpstreamRequest& request, double bytesPerToken);

    /// Closes the listening socket (connections are refused) and opens it again on the same
    /// port.
    void stopListening();
    void listenAgain();

private:
    struct Impl;
    void acceptLoop();
    void serve(int fd);

    Options settings;
    std::unique_ptr<Impl> impl;
    std::uint16_t portValue = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<UpstreamScript> scripts;
    std::vector<UpstreamRequest> requestLog;
    int peerClosedCount = 0;
    std::chrono::steady_clock::time_point peerClosedAt;
    int contextTokens = 0;
    double contextBytesPerToken = 4;
    std::string contextRefusal;
    int contextRefusalCount = 0;
    std::vector<int> openFds;
    std::vector<std::thread> connections;
    std::thread acceptThread;
    std::atomic<bool> stopping { false };
};

} // namespace upstreamtest
