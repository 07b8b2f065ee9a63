#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zoai::refservice {

/// One finished exchange of a conversation.
struct ZoRefExchange
{
    std::string question;
    std::string answer;

    std::size_t bytes() const { return question.size() + answer.size(); }
};

/// The history a turn starts with, and its place in the conversation.
struct ZoRefTurnHistory
{
    std::uint64_t ticket = 0; ///< 0: a turn without a conversation
    std::vector<ZoRefExchange> exchanges; ///< oldest first
};

/// The history of each conversation ("chat_sess_id"), so that a model sees the turns before the
/// current one, in the order they were asked. Bounded three ways: turns and bytes of text per
/// conversation (the oldest exchanges go first) and the number of conversations (the least
/// recently used goes).
///
/// Order: a turn joins the history only if it finished normally and no later turn of its
/// conversation began before it finished. A turn the user stopped (or that failed) is left out,
/// and so is one still running when the next question came: that question was asked without
/// its answer, and the model must not see the two out of order.
///
/// Locked: the service's I/O thread writes it, tests read it from their own.
class ZoRefConversationStore
{
public:
    ZoRefConversationStore(std::size_t maxTurns, std::size_t maxBytes, std::size_t maxSessions);

    /// Starts a turn of sessionId: its history and its ticket. Nothing for an empty id.
    ZoRefTurnHistory begin(const std::string& sessionId);
    /// Records the finished exchange of the turn that began with ticket, after dropping the
    /// dropped oldest exchanges of the history it began with (the model refused them as too
    /// long). Nothing when a later turn of the conversation began meanwhile. Then the bounds
    /// apply: the oldest exchanges go until the rest fits; an exchange larger than the byte
    /// bound on its own is kept shortened (its answer, then its question cut to fit).
    void record(const std::string& sessionId, std::uint64_t ticket, ZoRefExchange exchange,
        std::size_t dropped = 0);
    /// Drops the dropped oldest exchanges without recording anything (a turn whose prompt was
    /// still too long for the model), under the same rule as record().
    void forget(const std::string& sessionId, std::uint64_t ticket, std::size_t dropped);

    /// The exchanges of sessionId, oldest first; empty for an unknown or empty id.
    std::vector<ZoRefExchange> history(const std::string& sessionId) const;
    /// begin() and record() at once (a turn that nothing overlaps).
    void append(const std::string& sessionId, ZoRefExchange exchange);
    std::size_t sessions() const;

private:
    struct Conversation
    {
        std::deque<ZoRefExchange> exchanges;
        std::size_t bytes = 0;
        std::uint64_t lastTicket = 0; ///< of the turn that began last
        std::list<std::string>::iterator use; ///< place in recent
    };

    /// The conversation of sessionId, made when it is new, now the most recently used.
    Conversation& touchLocked(const std::string& sessionId);
    /// The conversation of the turn with ticket, or null when a later turn began.
    Conversation* currentLocked(const std::string& sessionId, std::uint64_t ticket);
    void dropOldestLocked(Conversation& conversation, std::size_t count);

    const std::size_t maxTurns;
    const std::size_t maxBytes;
    const std::size_t maxSessions;
    mutable std::mutex mutex;
    std::unordered_map<std::string, Conversation> conversations;
    mutable std::list<std::string> recent; ///< most recently used first
    std::uint64_t nextTicket = 1;
};

} // namespace zoai::refservice
