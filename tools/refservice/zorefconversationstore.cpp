/*
 * Keeps the latest exchanges of each session in memory, bounded by turns and bytes per
 * conversation and by the number of sessions. A turn starts with begin, which hands out a copy of
 * the history and a ticket, and ends with record or forget, which act only while that ticket is
 * the session's newest. The map holds the conversations and the recent list orders their ids by
 * last use, front first; both change together. One mutex guards them, and the helpers ending in
 * Locked expect it to be held.
 */
#include "zorefconversationstore.h"

namespace zoai::refservice {

namespace {

/// The longest start of text that holds at most bytes bytes and ends on a UTF-8 character
/// boundary.
std::string cutToBytes(const std::string& text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    // text[end] is the first byte left out; if it is a continuation byte, the cut would split a
    // character. For "aé" (61 C3 A9) and 2 bytes, end moves from 2 to 1 and "a" remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

ZoRefConversationStore::ZoRefConversationStore(
    std::size_t maxTurns, std::size_t maxBytes, std::size_t maxSessions)
    : maxTurns(maxTurns)
    , maxBytes(maxBytes)
    , maxSessions(maxSessions)
{ }

ZoRefConversationStore::Conversation& ZoRefConversationStore::touchLocked(
    const std::string& sessionId)
{
    auto it = conversations.find(sessionId);
    if (it != conversations.end()) {
        // splice moves the node without invalidating iterators, so the stored use iterator stays
        // right.
        recent.splice(recent.begin(), recent, it->second.use);
        return it->second;
    }
    // Room is made before the insertion, so the newcomer is never the one evicted: with a limit of
    // 3 and 3 sessions held, the least recently used goes first.
    while (conversations.size() >= maxSessions && !recent.empty()) {
        // The map entry goes first because its key is read from the list node that is popped next.
        conversations.erase(recent.back());
        recent.pop_back();
    }
    recent.push_front(sessionId);
    it = conversations.emplace(sessionId, Conversation {}).first;
    it->second.use = recent.begin();
    return it->second;
}

ZoRefConversationStore::Conversation* ZoRefConversationStore::currentLocked(
    const std::string& sessionId, std::uint64_t ticket)
{
    const auto it = conversations.find(sessionId);
    // Fails once a later begin has replaced the ticket or the session has been evicted, so a late
    // result cannot alter the history.
    if (ticket == 0 || it == conversations.end() || it->second.lastTicket != ticket)
        return nullptr;
    recent.splice(recent.begin(), recent, it->second.use);
    return &it->second;
}

void ZoRefConversationStore::dropOldestLocked(Conversation& conversation, std::size_t count)
{
    while (count-- > 0 && !conversation.exchanges.empty()) {
        // The byte total must be reduced while the front exchange still exists. A count larger
        // than the history just empties it.
        conversation.bytes -= conversation.exchanges.front().bytes();
        conversation.exchanges.pop_front();
    }
}

ZoRefTurnHistory ZoRefConversationStore::begin(const std::string& sessionId)
{
    ZoRefTurnHistory turn;
    if (sessionId.empty() || maxTurns == 0 || maxBytes == 0 || maxSessions == 0)
        return turn;
    std::lock_guard<std::mutex> lock(mutex);
    Conversation& conversation = touchLocked(sessionId);
    // If two turns of a session overlap with tickets 7 and 8, only 8 can still record or forget.
    conversation.lastTicket = turn.ticket = nextTicket++;
    turn.exchanges.assign(conversation.exchanges.begin(), conversation.exchanges.end());
    return turn;
}

void ZoRefConversationStore::record(
    const std::string& sessionId, std::uint64_t ticket, ZoRefExchange exchange, std::size_t dropped)
{
    std::lock_guard<std::mutex> lock(mutex);
    Conversation* conversation = currentLocked(sessionId, ticket);
    if (!conversation)
        return;
    dropOldestLocked(*conversation, dropped);
    if (exchange.bytes() > maxBytes) {
        // Everything older goes, and the exchange itself keeps as much as fits: the model
        // still sees what was asked and how its answer began.
        dropOldestLocked(*conversation, conversation->exchanges.size());
        // The question is cut first and the answer gets what is left: with a limit of 100 and a
        // question of 30 bytes, the answer keeps at most 70.
        exchange.question = cutToBytes(exchange.question, maxBytes);
        exchange.answer = cutToBytes(exchange.answer, maxBytes - exchange.question.size());
    }
    conversation->bytes += exchange.bytes();
    conversation->exchanges.push_back(std::move(exchange));
    // Older exchanges leave from the front until both limits hold; with a limit of 2 turns, the
    // third exchange pushes out the first.
    while (conversation->exchanges.size() > maxTurns || conversation->bytes > maxBytes)
        dropOldestLocked(*conversation, 1);
}

void ZoRefConversationStore::forget(
    const std::string& sessionId, std::uint64_t ticket, std::size_t dropped)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (Conversation* conversation = currentLocked(sessionId, ticket))
        dropOldestLocked(*conversation, dropped);
}

std::vector<ZoRefExchange> ZoRefConversationStore::history(const std::string& sessionId) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = conversations.find(sessionId);
    if (it == conversations.end())
        return {};
    // Reading counts as use and delays eviction, so even this const method reorders the list and
    // needs the lock.
    recent.splice(recent.begin(), recent, it->second.use);
    return { it->second.exchanges.begin(), it->second.exchanges.end() };
}

void ZoRefConversationStore::append(const std::string& sessionId, ZoRefExchange exchange)
{
    // No lock is taken here, because begin and record each lock the mutex themselves and it is not
    // recursive. The new ticket also overrides that of a turn still running in this session.
    const ZoRefTurnHistory turn = begin(sessionId);
    record(sessionId, turn.ticket, std::move(exchange));
}

std::size_t ZoRefConversationStore::sessions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return conversations.size();
}

} // namespace zoai::refservice
