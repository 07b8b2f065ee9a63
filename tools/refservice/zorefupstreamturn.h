#pragma once

#include "zorefconversationstore.h"
#include "zoreftextkind.h"
#include "zorefupstreamerror.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QJsonObject;

namespace zoai::refservice {

class ZoRefUpstream;
class ZoRefUpstreamCall;

/// What a chat turn asks: the question and the conversation it belongs to.
struct ZoRefTurnRequest
{
    std::string question; ///< data "question" (or "content", "query", "text")
    std::string sessionId; ///< data "chat_sess_id"; empty: a turn without history
};

/// Reads a chat turn's data object. False when it holds no question.
bool readTurnRequest(const QJsonObject& data, ZoRefTurnRequest& out);

/// One chat turn answered by the upstream model: sends the system prompt, the conversation's
/// history and the question, and hands the answer back as sections. Text of one kind (answer or
/// reasoning) that arrives within the configured merge window of the section's first piece
/// goes out as one section. A turn that ends normally joins its conversation's history (see
/// ZoRefConversationStore for which turns do); a failed or cancelled one does not.
///
/// Before the model's first token the turn asks again where that can help:
///   - rate limited (429, or 503 with Retry-After): up to twice, after the wait the upstream
///     asks for (or 1 s, then 2 s), if that wait is within the configured bound and the next
///     attempt starts before the turn's deadline (its start plus the silence time-out);
///     otherwise the turn ends with RateLimited and the wait;
///   - refused as longer than the model's context: once, with the oldest exchanges dropped
///     until at most half of the history's text is left; a question refused with no history
///     ends with QuestionTooLong, a second refusal with ConversationTooLong (and the history
///     keeps only what the second attempt sent).
/// Lives on the service's I/O thread.
///
/// Events: any number of section() calls, then exactly one of finish() and fail(), unless
/// cancel() came first.
class ZoRefUpstreamTurn : public std::enable_shared_from_this<ZoRefUpstreamTurn>
{
public:
    struct Events
    {
        std::function<void(const std::string& text, ZoRefTextKind kind)> section;
        std::function<void(const std::string& finishReason)> finish;
        std::function<void(const ZoRefUpstreamError& error)> fail;
    };

    /// Attempts after a rate-limited one.
    static constexpr int kRateLimitRetries = 2;

    ZoRefUpstreamTurn(const boost::asio::any_io_executor& executor,
        std::shared_ptr<ZoRefUpstream> upstream, ZoRefTurnRequest request, Events events);
    ~ZoRefUpstreamTurn();

    void start();
    /// The client went away: closes the upstream request; no event follows.
    void cancel();

private:
    /// Sends the question with the history from the dropped-th exchange on.
    void send();
    void onText(const std::string& text, ZoRefTextKind kind);
    void onFinish(const std::string& finishReason);
    void onFail(const ZoRefUpstreamError& error);
    /// True when a retry of a rate-limited attempt is under way.
    bool retryRateLimited(const ZoRefUpstreamError& error);
    /// True when a shorter attempt is under way; otherwise error says why the turn ends.
    bool retryShorter(ZoRefUpstreamError& error);
    void end(const ZoRefUpstreamError& error);
    void flush();

    std::shared_ptr<ZoRefUpstream> upstream;
    ZoRefTurnRequest request;
    Events events;
    boost::asio::steady_timer mergeTimer;
    boost::asio::steady_timer retryTimer;
    std::shared_ptr<ZoRefUpstreamCall> call;
    ZoRefTurnHistory history;
    std::size_t dropped = 0; ///< oldest exchanges of history left out of the request
    std::chrono::steady_clock::time_point deadline; ///< for retries: start + silence time-out
    int rateLimitRetries = 0;
    bool shortened = false; ///< the one attempt with less history was made
    std::string pending; ///< text not yet sent as a section
    ZoRefTextKind pendingKind = ZoRefTextKind::Answer;
    std::string answer; ///< the whole answer so far, for the history
    bool mergeArmed = false;
    bool over = false;
};

} // namespace zoai::refservice
