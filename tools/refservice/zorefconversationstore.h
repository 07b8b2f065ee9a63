#pragma once

#include <cstddef>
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
};

/// The history of each conversation ("chat_sess_id"), so that a model sees the turns before the
/// current one. Bounded three ways: turns and bytes of text per conversation (the oldest
/// exchanges go first) and the number of conversations (the least recently used goes).
/// Locked: the service's I/O thread writes it, tests read it from their own.
class ZoRefConversationStore
{
public:
    ZoRefConversationStore(std::size_t maxTurns, std::size_t maxBytes, std::size_t maxSessions);

    /// The exchanges of sessionId, oldest first; empty for an unknown or empty id.
    std::vector<ZoRefExchange> history(const std::string& sessionId) const;
    /// Appends an exchange to sessionId (nothing for an empty id), then trims the conversation.
    /// An exchange larger than the byte bound on its own leaves the conversation empty.
    void append(const std::string& sessionId, ZoRefExchange exchange);
    std::size_t sessions() const;

private:
    struct Conversation
    {
        std::deque<ZoRefExchange> exchanges;
        std::size_t bytes = 0;
        std::list<std::string>::iterator use; ///< place in recent
    };

    const std::size_t maxTurns;
    const std::size_t maxBytes;
    const std::size_t maxSessions;
    mutable std::mutex mutex;
    std::unordered_map<std::string, Conversation> conversations;
    mutable std::list<std::string> recent; ///< most recently used first
};

} // namespace zoai::refservice
