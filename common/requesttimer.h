#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>
#include <map>
#include <utility>

namespace ZoAiChat {

class RequestDeadlines;

/// A request's single-shot time-out, used like a QTimer (start, stop, interval, isActive) but
/// without being one: the engine keeps one timer for all of them (RequestDeadlines), so that
/// restarting a request's time-out on every section costs a few field writes however many
/// requests are in flight. A timer that is not attached never fires. Application thread only.
class RequestTimer
{
public:
    RequestTimer() = default;
    ~RequestTimer();
    RequestTimer(const RequestTimer&) = delete;
    RequestTimer& operator=(const RequestTimer&) = delete;

    /// Fires through deadlines, which reports requestId. A started timer keeps its deadline.
    void attach(RequestDeadlines* deadlines, const QString& requestId);

    /// Starts or restarts the timer with msec as its interval; a negative interval counts as 0.
    void start(int msec);
    /// Starts or restarts it with its interval.
    void start();
    void stop();
    bool isActive() const { return active; }
    /// Milliseconds; 0 until first started.
    int interval() const { return intervalMs; }
    /// Always: a request has one time-out at a time.
    bool isSingleShot() const { return true; }

private:
    friend class RequestDeadlines;
    /// Deadlines in order of when they fall due, then of when they were set, as Qt orders the
    /// timers of one thread.
    using Key = std::pair<qint64, quint64>;

    RequestDeadlines* deadlines = nullptr;
    QString requestId;
    int intervalMs = 0;
    bool active = false;
    /// When it fires (monotonic milliseconds) and the number of its latest start.
    Key due { 0, 0 };
    /// Its place among the deadlines; it may lie before due (see RequestDeadlines).
    bool filed = false;
    std::multimap<Key, RequestTimer*>::iterator entry;
};

} // namespace ZoAiChat
