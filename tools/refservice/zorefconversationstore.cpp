#include "zorefconversationstore.h"

namespace zoai::refservice {

ZoRefConversationStore::ZoRefConversationStore(
    std::size_t maxTurns, std::size_t maxBytes, std::size_t maxSessions)
    : maxTurns_(maxTurns)
    , maxBytes_(maxBytes)
    , maxSessions_(maxSessions)
{ }

std::vector<ZoRefExchange> ZoRefConversationStore::history(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = conversations_.find(sessionId);
    if (it == conversations_.end())
        return {};
    recent_.splice(recent_.begin(), recent_, it->second.use);
    return { it->second.exchanges.begin(), it->second.exchanges.end() };
}

void ZoRefConversationStore::append(const std::string& sessionId, ZoRefExchange exchange)
{
    if (sessionId.empty() || maxTurns_ == 0 || maxSessions_ == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = conversations_.find(sessionId);
    if (it == conversations_.end()) {
        while (conversations_.size() >= maxSessions_) {
            conversations_.erase(recent_.back());
            recent_.pop_back();
        }
        recent_.push_front(sessionId);
        it = conversations_.emplace(sessionId, Conversation {}).first;
        it->second.use = recent_.begin();
    } else {
        recent_.splice(recent_.begin(), recent_, it->second.use);
    }
    Conversation& conversation = it->second;
    conversation.bytes += exchange.question.size() + exchange.answer.size();
    conversation.exchanges.push_back(std::move(exchange));
    while (!conversation.exchanges.empty()
        && (conversation.exchanges.size() > maxTurns_ || conversation.bytes > maxBytes_)) {
        const ZoRefExchange& oldest = conversation.exchanges.front();
        conversation.bytes -= oldest.question.size() + oldest.answer.size();
        conversation.exchanges.pop_front();
    }
}

std::size_t ZoRefConversationStore::sessions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conversations_.size();
}

} // namespace zoai::refservice
