/*
 * Keeps recent exchanges per session id in memory, using a map from id to conversation and a list
 * of ids ordered by last use. Both hold the same ids and each conversation stores an iterator into
 * the list, so entries are added and removed together under the one mutex.
 */
#include "zorefconversationstore.h"

namespace zoai::refservice {

ZoRefConversationStore::ZoRefConversationStore(
    std::size_t maxTurns, std::size_t maxBytes, std::size_t maxSessions)
    : maxTurns(maxTurns)
    , maxBytes(maxBytes)
    , maxSessions(maxSessions)
{ }

std::vector<ZoRefExchange> ZoRefConversationStore::history(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = conversations.find(sessionId);
    if (it == conversations.end())
        return {};
    // Reading counts as use; splice moves the node and keeps the stored iterator valid.
    recent.splice(recent.begin(), recent, it->second.use);
    return { it->second.exchanges.begin(), it->second.exchanges.end() };
}

void ZoRefConversationStore::append(const std::string& sessionId, ZoRefExchange exchange)
{
    // A maxSessions of 0 must stop here, or the eviction loop would call back() on an empty list.
    if (sessionId.empty() || maxTurns == 0 || maxSessions == 0)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = conversations.find(sessionId);
    if (it == conversations.end()) {
        while (conversations.size() >= maxSessions) {
            conversations.erase(recent.back());
            recent.pop_back();
        }
        recent.push_front(sessionId);
        it = conversations.emplace(sessionId, Conversation {}).first;
        it->second.use = recent.begin();
    } else {
        recent.splice(recent.begin(), recent, it->second.use);
    }
    Conversation& conversation = it->second;
    // The sizes are read before the strings are moved away.
    conversation.bytes += exchange.question.size() + exchange.answer.size();
    conversation.exchanges.push_back(std::move(exchange));
    // With maxBytes 10, exchanges of 4 and 8 bytes total 12, so the first goes and 8 remain.
    while (!conversation.exchanges.empty()
        && (conversation.exchanges.size() > maxTurns || conversation.bytes > maxBytes)) {
        const ZoRefExchange& oldest = conversation.exchanges.front();
        conversation.bytes -= oldest.question.size() + oldest.answer.size();
        conversation.exchanges.pop_front();
    }
}

std::size_t ZoRefConversationStore::sessions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return conversations.size();
}

} // namespace zoai::refservice
