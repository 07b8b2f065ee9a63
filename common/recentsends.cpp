/*
 * Keeps sends in a queue by age for eviction and in a hash of counts for lookup; add() changes
 * both together.
 */
#include "common/recentsends.h"

namespace ZoAiChat {

RecentSends::RecentSends(int capacity)
    : capacity(capacity < 1 ? 1 : capacity)
{ }

void RecentSends::add(const QString& requestId, quint64 sendResult)
{
    const Send send { requestId, sendResult };
    order.push_back(send);
    ++counts[send];
    while (int(order.size()) > capacity) {
        // A pair added twice counts 2, so dropping its older entry leaves 1 and contains() still
        // finds it.
        const auto oldest = counts.find(order.front());
        if (oldest != counts.end() && --oldest.value() == 0)
            counts.erase(oldest);
        order.pop_front();
    }
}

bool RecentSends::contains(const QString& requestId, quint64 sendResult) const
{
    return counts.contains(Send { requestId, sendResult });
}

} // namespace ZoAiChat
