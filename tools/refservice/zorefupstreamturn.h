#pragma once

#include "zorefupstreamerror.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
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
/// history and the question, and hands the answer back as sections. Text that arrives within
/// the configured merge window of the section's first piece goes out as one section. A turn
/// that ends normally joins its conversation's history; a failed or cancelled one does not.
/// Lives on the service's I/O thread.
///
/// Events: any number of section() calls, then exactly one of finish() and fail(), unless
/// cancel() came first.
class ZoRefUpstreamTurn : public std::enable_shared_from_this<ZoRefUpstreamTurn>
{
public:
    struct Events
    {
        std::function<void(const std::string& text)> section;
        std::function<void(const std::string& finishReason)> finish;
        std::function<void(const ZoRefUpstreamError& error)> fail;
    };

    ZoRefUpstreamTurn(const boost::asio::any_io_executor& executor,
        std::shared_ptr<ZoRefUpstream> upstream, ZoRefTurnRequest request, Events events);
    ~ZoRefUpstreamTurn();

    void start();
    /// The client went away: closes the upstream request; no event follows.
    void cancel();

private:
    void onText(const std::string& text);
    void onFinish(const std::string& finishReason);
    void onFail(const ZoRefUpstreamError& error);
    void flush();

    std::shared_ptr<ZoRefUpstream> upstream;
    ZoRefTurnRequest request;
    Events events;
    boost::asio::steady_timer mergeTimer;
    std::shared_ptr<ZoRefUpstreamCall> call;
    std::string pending; ///< text not yet sent as a section
    std::string answer; ///< the whole answer so far, for the history
    bool mergeArmed = false;
    bool over = false;
};

} // namespace zoai::refservice
