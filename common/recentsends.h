#pragma once

#include <QtCore/QHash>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <deque>

namespace ZoAiChat {

/// What the push SDK's send() answered for the envelopes handed to it lately, by the request id
/// each envelope carries. The SDK's answers carry a number whose meaning is the SDK's own; one
/// that send() gave for an envelope under the same request id tells which send it answers, and
/// nothing else does. Bounded: the oldest sends are forgotten first. Application thread only.
class RecentSends
{
public:
    static constexpr int kDefaultCapacity = 1024;

    explicit RecentSends(int capacity = kDefaultCapacity);

    void add(const QString& requestId, quint64 sendResult);
    /// Whether send() answered sendResult for an envelope under requestId among the sends kept.
    bool contains(const QString& requestId, quint64 sendResult) const;
    int size() const { return int(order.size()); }

private:
    using Send = QPair<QString, quint64>;
    std::deque<Send> order;
    /// How often each pair is among the kept sends: an SDK may answer the same number every time.
    QHash<Send, int> counts;
    int capacity;
};

} // namespace ZoAiChat
