/*
 * Runs one chat turn against the upstream model: builds the prompt from the system text, the kept
 * history and the question, starts a call, and passes its text on in merged sections. A failed
 * call may lead to another through send(), either after a rate-limit wait or at once with less
 * history. Both kinds of retry share the turn's counters and its dropped offset. The flag over
 * marks the end: callbacks and timers that arrive later return without effect. State is not
 * locked, so callbacks, timers and cancel() must not run concurrently.
 */
#include "zorefupstreamturn.h"

#include "zorefupstream.h"
#include "zorefupstreamcall.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace net = boost::asio;

namespace zoai::refservice {

namespace {

// Waits between rate-limited attempts when the upstream names none.
constexpr std::chrono::milliseconds kRetryBackoff[]
    = { std::chrono::milliseconds(1000), std::chrono::milliseconds(2000) };

QJsonObject message(const char* role, const std::string& content)
{
    return { { QStringLiteral("role"), QLatin1String(role) },
        { QStringLiteral("content"), QString::fromStdString(content) } };
}

bool isRateLimit(const ZoRefUpstreamError& error)
{
    // A 503 counts only when it names a wait; without one it ends the turn as a plain HttpStatus
    // fault.
    return error.fault == ZoRefUpstreamFault::HttpStatus
        && (error.upstreamStatus == 429
            || (error.upstreamStatus == 503 && error.retryAfterMs >= 0));
}

} // namespace

bool readTurnRequest(const QJsonObject& data, ZoRefTurnRequest& out)
{
    // The first key with a non-empty string wins: {"question": "", "text": "hi"} yields "hi".
    // Values that are not strings read as empty and are skipped.
    for (const char* key : { "question", "content", "query", "text" }) {
        const QString question = data.value(QLatin1String(key)).toString();
        if (!question.isEmpty()) {
            out.question = question.toStdString();
            break;
        }
    }
    out.sessionId = data.value(QLatin1String("chat_sess_id")).toString().toStdString();
    return !out.question.empty();
}

ZoRefUpstreamTurn::ZoRefUpstreamTurn(const net::any_io_executor& executor,
    std::shared_ptr<ZoRefUpstream> upstream, ZoRefTurnRequest request, Events events)
    : upstream(std::move(upstream))
    , request(std::move(request))
    , events(std::move(events))
    , mergeTimer(executor)
    , retryTimer(executor)
{ }

ZoRefUpstreamTurn::~ZoRefUpstreamTurn()
{
    // The owner went without a word (its connection is being torn down): the upstream request
    // must not outlive it.
    if (!over && call)
        call->cancel();
}

void ZoRefUpstreamTurn::start()
{
    upstream->countStarted();
    // Set once for the whole turn, not per attempt, so rate-limit waits cannot add up beyond it.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(upstream->timeoutMs());
    history = upstream->conversations().begin(request.sessionId);
    send();
}

void ZoRefUpstreamTurn::send()
{
    const ZoRefUpstreamConfig& config = upstream->config();
    QJsonArray messages;
    if (!config.systemPrompt.empty())
        messages.append(message("system", config.systemPrompt));
    // Skips the dropped exchanges at the front, so a shortened retry keeps the ones nearest to the
    // question.
    for (std::size_t i = dropped; i < history.exchanges.size(); ++i) {
        messages.append(message("user", history.exchanges[i].question));
        messages.append(message("assistant", history.exchanges[i].answer));
    }
    messages.append(message("user", request.question));
    QJsonObject body { { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), true } };
    if (!config.model.empty())
        body.insert(QStringLiteral("model"), QString::fromStdString(config.model));

    // The turn owns the call and the call holds these callbacks; a strong pointer here would form
    // a cycle. shared_from_this() also requires that a shared_ptr already owns the turn.
    std::weak_ptr<ZoRefUpstreamTurn> weak = shared_from_this();
    ZoRefUpstreamCall::Events callEvents;
    callEvents.text = [weak](const std::string& text, ZoRefTextKind kind) {
        if (auto self = weak.lock())
            self->onText(text, kind);
    };
    callEvents.finish = [weak](const std::string& reason) {
        if (auto self = weak.lock())
            self->onFinish(reason);
    };
    callEvents.fail = [weak](const ZoRefUpstreamError& error) {
        if (auto self = weak.lock())
            self->onFail(error);
    };
    call = std::make_shared<ZoRefUpstreamCall>(
        mergeTimer.get_executor(), upstream, std::move(callEvents));
    call->start(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
}

void ZoRefUpstreamTurn::cancel()
{
    if (over)
        return;
    over = true;
    mergeTimer.cancel();
    retryTimer.cancel();
    if (call)
        call->cancel();
    upstream->countCancelled();
    upstream->log("upstream request closed: the client went away");
}

void ZoRefUpstreamTurn::onText(const std::string& text, ZoRefTextKind kind)
{
    if (over)
        return;
    if (!pending.empty() && kind != pendingKind) {
        // A section holds one kind of text: the reasoning so far goes before the answer starts.
        mergeTimer.cancel();
        // The cancelled wait returns on its error code without resetting this flag; left set, it
        // would stop later text from arming the timer.
        mergeArmed = false;
        flush();
    }
    pendingKind = kind;
    pending += text;
    // Reasoning is shown to the client but stays out of the answer recorded in the history.
    if (kind == ZoRefTextKind::Answer)
        answer += text;
    const int mergeMs = upstream->config().mergeMs;
    if (mergeMs <= 0) {
        flush();
        return;
    }
    // The window runs from the first piece and is not extended: with 20 ms, pieces at 0, 5 and 15
    // ms leave together at about 20.
    if (mergeArmed)
        return;
    mergeArmed = true;
    mergeTimer.expires_after(std::chrono::milliseconds(mergeMs));
    mergeTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || self->over)
            return;
        self->mergeArmed = false;
        self->flush();
    });
}

void ZoRefUpstreamTurn::flush()
{
    if (pending.empty())
        return;
    // Emptied before the callback runs, so a nested flush cannot send the same text twice.
    const std::string text = std::move(pending);
    pending.clear();
    events.section(text, pendingKind);
}

void ZoRefUpstreamTurn::onFinish(const std::string& finishReason)
{
    if (over)
        return;
    over = true;
    mergeTimer.cancel();
    // flush() does not look at over, so the last merged text still goes out, ahead of the finish
    // event.
    flush();
    upstream->conversations().record(
        request.sessionId, history.ticket, { request.question, answer }, dropped);
    upstream->countFinished();
    events.finish(finishReason);
}

void ZoRefUpstreamTurn::onFail(const ZoRefUpstreamError& error)
{
    if (over)
        return;
    // True means the error is dealt with, either by a scheduled retry or by an end() already made.
    if (retryRateLimited(error))
        return;
    // A copy, because retryShorter() may replace the fault with a more exact one even when it
    // returns false.
    ZoRefUpstreamError outcome = error;
    if (retryShorter(outcome))
        return;
    end(outcome);
}

bool ZoRefUpstreamTurn::retryRateLimited(const ZoRefUpstreamError& error)
{
    if (!isRateLimit(error))
        return false;
    // The upstream's own wait takes precedence. Otherwise the first retry waits 1000 ms and any
    // later one 2000 ms, as the index is capped at 1.
    const auto wait = error.retryAfterMs >= 0
        ? std::chrono::milliseconds(error.retryAfterMs)
        : kRetryBackoff[std::min<std::size_t>(static_cast<std::size_t>(rateLimitRetries), 1)];
    const bool withinBounds = wait.count() <= upstream->config().retryMaxWaitMs
        && std::chrono::steady_clock::now() + wait < deadline;
    // The wait that was not taken is passed on, so the client learns when to ask again.
    if (rateLimitRetries >= kRateLimitRetries || !withinBounds) {
        ZoRefUpstreamError limited;
        limited.fault = ZoRefUpstreamFault::RateLimited;
        limited.retryAfterMs = wait.count();
        end(limited);
        return true;
    }
    ++rateLimitRetries;
    upstream->log("upstream rate limited: attempt " + std::to_string(rateLimitRetries + 1) + " in "
        + std::to_string(wait.count()) + " ms");
    retryTimer.expires_after(wait);
    retryTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || self->over)
            return;
        self->send();
    });
    return true;
}

bool ZoRefUpstreamTurn::retryShorter(ZoRefUpstreamError& error)
{
    if (error.fault != ZoRefUpstreamFault::HttpStatus || !error.contextOverflow)
        return false;
    // With no history in the prompt there is nothing left to cut, so the question itself is too
    // long.
    const std::size_t sent = history.exchanges.size() - dropped;
    if (sent == 0) {
        error = ZoRefUpstreamError {};
        error.fault = ZoRefUpstreamFault::QuestionTooLong;
        return false;
    }
    if (shortened) {
        // What this attempt sent was still too much; the next turn starts from there.
        upstream->conversations().forget(request.sessionId, history.ticket, dropped);
        error = ZoRefUpstreamError {};
        error.fault = ZoRefUpstreamFault::ConversationTooLong;
        return false;
    }
    shortened = true;
    std::size_t bytes = 0;
    for (std::size_t i = dropped; i < history.exchanges.size(); ++i)
        bytes += history.exchanges[i].bytes();
    std::size_t kept = bytes;
    // Drops from the front until at most half the bytes remain, and always at least one. Sizes
    // 100, 300, 200, 200 total 800: after two drops 400 are kept and the loop stops. A single
    // exchange is dropped entirely, so another such refusal becomes QuestionTooLong.
    do {
        kept -= history.exchanges[dropped++].bytes();
    } while (dropped < history.exchanges.size() && kept > bytes / 2);
    upstream->log("upstream refused the prompt as too long for the model: asking again with "
        + std::to_string(history.exchanges.size() - dropped) + " of "
        + std::to_string(history.exchanges.size()) + " earlier exchanges");
    send();
    return true;
}

void ZoRefUpstreamTurn::end(const ZoRefUpstreamError& error)
{
    // Callers have checked over beforehand. Unlike onFinish(), this records no exchange, so a
    // partial answer does not enter the history.
    over = true;
    mergeTimer.cancel();
    retryTimer.cancel();
    // What arrived before the fault is part of the answer the client sees.
    flush();
    upstream->countFailed();
    events.fail(error);
}

} // namespace zoai::refservice
