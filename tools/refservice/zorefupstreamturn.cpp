/*
 * Runs one chat turn against the upstream model, from the client's data object to the stored
 * answer. start() builds the request and launches a call, whose callbacks come back through
 * onText(), onFinish() and onFail(). Text gathers in pending until the merge timer or the end of
 * the turn flushes it. The over flag is shared by these paths and by cancel(): whichever ends the
 * turn first sets it, and the others then do nothing.
 */
#include "zorefupstreamturn.h"

#include "zorefupstream.h"
#include "zorefupstreamcall.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <chrono>

namespace net = boost::asio;

namespace zoai::refservice {

namespace {

QJsonObject message(const char* role, const std::string& content)
{
    return { { QStringLiteral("role"), QLatin1String(role) },
        { QStringLiteral("content"), QString::fromStdString(content) } };
}

} // namespace

bool readTurnRequest(const QJsonObject& data, ZoRefTurnRequest& out)
{
    // The first key with a non-empty string wins. A missing or non-string value reads as empty, so
    // a numeric "question" next to "query": "Hi" yields Hi.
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
    const ZoRefUpstreamConfig& config = upstream->config();
    QJsonArray messages;
    if (!config.systemPrompt.empty())
        messages.append(message("system", config.systemPrompt));
    for (const ZoRefExchange& exchange : upstream->conversations().history(request.sessionId)) {
        messages.append(message("user", exchange.question));
        messages.append(message("assistant", exchange.answer));
    }
    messages.append(message("user", request.question));
    QJsonObject body { { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), true } };
    if (!config.model.empty())
        body.insert(QStringLiteral("model"), QString::fromStdString(config.model));

    // The turn owns the call, so strong references in the call's callbacks would form a cycle and
    // the destructor could not run to cancel it. shared_from_this() requires that a shared_ptr
    // already owns the turn.
    std::weak_ptr<ZoRefUpstreamTurn> weak = shared_from_this();
    // This local hides the member of the same name: it leads from the call to the turn, the member
    // from the turn to its owner.
    ZoRefUpstreamCall::Events events;
    events.text = [weak](const std::string& text) {
        if (auto self = weak.lock())
            self->onText(text);
    };
    events.finish = [weak](const std::string& reason) {
        if (auto self = weak.lock())
            self->onFinish(reason);
    };
    events.fail = [weak](const ZoRefUpstreamError& error) {
        if (auto self = weak.lock())
            self->onFail(error);
    };
    upstream->countStarted();
    call = std::make_shared<ZoRefUpstreamCall>(
        mergeTimer.get_executor(), upstream, std::move(events));
    call->start(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
}

void ZoRefUpstreamTurn::cancel()
{
    if (over)
        return;
    over = true;
    mergeTimer.cancel();
    if (call)
        call->cancel();
    upstream->countCancelled();
    upstream->log("upstream request closed: the client went away");
}

void ZoRefUpstreamTurn::onText(const std::string& text)
{
    if (over)
        return;
    pending += text;
    answer += text;
    const int mergeMs = upstream->config().mergeMs;
    if (mergeMs <= 0) {
        flush();
        return;
    }
    // Later pieces do not restart a running timer, which bounds the delay. With 20 ms, pieces at
    // 0, 5 and 15 ms leave together at about 20; one at 25 starts a new window.
    if (mergeArmed)
        return;
    mergeArmed = true;
    mergeTimer.expires_after(std::chrono::milliseconds(mergeMs));
    mergeTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        // A wait that had already expired when cancel() ran can still arrive without an error, so
        // over is tested as well as ec.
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
    const std::string text = std::move(pending);
    // A moved-from string has unspecified content; clearing it before the callback keeps the text
    // from going out twice.
    pending.clear();
    events.section(text);
}

void ZoRefUpstreamTurn::onFinish(const std::string& finishReason)
{
    if (over)
        return;
    // Set before the callbacks run, so that a cancel() made from inside one of them returns at
    // once.
    over = true;
    mergeTimer.cancel();
    // Text still waiting for the timer must go out before finish.
    flush();
    upstream->conversations().append(request.sessionId, { request.question, answer });
    upstream->countFinished();
    events.finish(finishReason);
}

void ZoRefUpstreamTurn::onFail(const ZoRefUpstreamError& error)
{
    if (over)
        return;
    over = true;
    mergeTimer.cancel();
    // What arrived before the fault is part of the answer the client sees.
    flush();
    upstream->countFailed();
    events.fail(error);
}

} // namespace zoai::refservice
