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
    : upstream_(std::move(upstream))
    , request_(std::move(request))
    , events_(std::move(events))
    , mergeTimer_(executor)
{ }

ZoRefUpstreamTurn::~ZoRefUpstreamTurn()
{
    // The owner went without a word (its connection is being torn down): the upstream request
    // must not outlive it.
    if (!over_ && call_)
        call_->cancel();
}

void ZoRefUpstreamTurn::start()
{
    const ZoRefUpstreamConfig& config = upstream_->config();
    QJsonArray messages;
    if (!config.systemPrompt.empty())
        messages.append(message("system", config.systemPrompt));
    for (const ZoRefExchange& exchange : upstream_->conversations().history(request_.sessionId)) {
        messages.append(message("user", exchange.question));
        messages.append(message("assistant", exchange.answer));
    }
    messages.append(message("user", request_.question));
    QJsonObject body { { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), true } };
    if (!config.model.empty())
        body.insert(QStringLiteral("model"), QString::fromStdString(config.model));

    std::weak_ptr<ZoRefUpstreamTurn> weak = shared_from_this();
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
    upstream_->countStarted();
    call_ = std::make_shared<ZoRefUpstreamCall>(
        mergeTimer_.get_executor(), upstream_, std::move(events));
    call_->start(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
}

void ZoRefUpstreamTurn::cancel()
{
    if (over_)
        return;
    over_ = true;
    mergeTimer_.cancel();
    if (call_)
        call_->cancel();
    upstream_->countCancelled();
    upstream_->log("upstream request closed: the client went away");
}

void ZoRefUpstreamTurn::onText(const std::string& text)
{
    if (over_)
        return;
    pending_ += text;
    answer_ += text;
    const int mergeMs = upstream_->config().mergeMs;
    if (mergeMs <= 0) {
        flush();
        return;
    }
    if (mergeArmed_)
        return;
    mergeArmed_ = true;
    mergeTimer_.expires_after(std::chrono::milliseconds(mergeMs));
    mergeTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec || self->over_)
            return;
        self->mergeArmed_ = false;
        self->flush();
    });
}

void ZoRefUpstreamTurn::flush()
{
    if (pending_.empty())
        return;
    const std::string text = std::move(pending_);
    pending_.clear();
    events_.section(text);
}

void ZoRefUpstreamTurn::onFinish(const std::string& finishReason)
{
    if (over_)
        return;
    over_ = true;
    mergeTimer_.cancel();
    flush();
    upstream_->conversations().append(request_.sessionId, { request_.question, answer_ });
    upstream_->countFinished();
    events_.finish(finishReason);
}

void ZoRefUpstreamTurn::onFail(const ZoRefUpstreamError& error)
{
    if (over_)
        return;
    over_ = true;
    mergeTimer_.cancel();
    // What arrived before the fault is part of the answer the client sees.
    flush();
    upstream_->countFailed();
    events_.fail(error);
}

} // namespace zoai::refservice
