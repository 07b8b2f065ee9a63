#pragma once

#include "common/requesttimer.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <functional>
#include <map>

namespace ZoAiChat {

/// The time-outs of every request of one engine, filed by deadline, behind one QTimer set for the
/// earliest. A timer restarted for later keeps its place and is filed again when that place comes
/// up, so a stream's sections never move it; a timer stopped is dropped when its place comes up,
/// or when it goes. Lives on its owner's thread and must outlive every timer attached to it.
class RequestDeadlines
{
public:
    /// onTimeout is called with the request id of each timer that falls due, one at a time; it may
    /// start, stop or destroy any timer, and attach new ones.
    explicit RequestDeadlines(std::function<void(const QString&)> onTimeout);
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines&) = delete;
    RequestDeadlines& operator=(const RequestDeadlines&) = delete;

    /// Timers filed, stopped ones that have not come up yet included.
    std::size_t filedCount() const { return filed.size(); }

    /// Milliseconds of a monotonic clock.
    static qint64 now();

private:
    friend class RequestTimer;
    using Filed = std::multimap<RequestTimer::Key, RequestTimer*>;

    /// A timer was started: filed at its deadline unless it already lies at or before it.
    void started(RequestTimer* timer);
    /// A timer goes: its place goes with it.
    void removed(RequestTimer* timer);
    void file(RequestTimer* timer);
    void unfile(RequestTimer* timer);
    /// Sets the QTimer for the earliest place, unless it is set for that or earlier already.
    void arm();
    /// Fires every timer that is due.
    void fire();

    std::function<void(const QString&)> onTimeout;
    Filed filed;
    QTimer wakeUp;
    /// What wakeUp is set for, while it is active.
    qint64 armedFor = 0;
    quint64 starts = 0;
};

} // namespace ZoAiChat
