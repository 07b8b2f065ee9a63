#include "common/requestdeadlines.h"

#include <chrono>
#include <climits>

namespace ZoAiChat {

RequestDeadlines::RequestDeadlines(std::function<void(const QString&)> handler)
    : onTimeout(std::move(handler))
{
    wakeUp.setSingleShot(true);
    // One timer stands for every request: it must not fire late by a share of the longest wait.
    wakeUp.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wakeUp, &QTimer::timeout, [this] { fire(); });
}

RequestDeadlines::~RequestDeadlines()
{
    for (auto& place : filed) {
        place.second->filed = false;
        place.second->deadlines = nullptr;
    }
}

qint64 RequestDeadlines::now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void RequestDeadlines::started(RequestTimer* timer)
{
    timer->due = { now() + timer->intervalMs, ++starts };
    // Filed earlier than its new deadline: it is filed again when that place comes up. Filed
    // later (a shorter interval) or at the same time: it moves, so that timers due together fire
    // in the order they were started.
    if (timer->filed && timer->entry->first.first < timer->due.first)
        return;
    unfile(timer);
    file(timer);
    arm();
}

void RequestDeadlines::removed(RequestTimer* timer)
{
    unfile(timer);
}

void RequestDeadlines::file(RequestTimer* timer)
{
    timer->entry = filed.emplace(timer->due, timer);
    timer->filed = true;
}

void RequestDeadlines::unfile(RequestTimer* timer)
{
    if (!timer->filed)
        return;
    filed.erase(timer->entry);
    timer->filed = false;
}

void RequestDeadlines::arm()
{
    if (filed.empty()) {
        wakeUp.stop();
        return;
    }
    const qint64 earliest = filed.begin()->first.first;
    if (wakeUp.isActive() && armedFor <= earliest)
        return;
    const qint64 wait = earliest - now();
    wakeUp.start(int(qBound<qint64>(0, wait, INT_MAX)));
    armedFor = earliest;
}

void RequestDeadlines::fire()
{
    const qint64 at = now();
    // A timer started from a handler here fires at a later turn of the event loop at the
    // earliest, as a QTimer would: a handler that keeps restarting its timer with 0 cannot keep
    // this loop going.
    const quint64 startedBefore = starts;
    while (!filed.empty() && filed.begin()->first.first <= at
        && filed.begin()->first.second <= startedBefore) {
        RequestTimer* timer = filed.begin()->second;
        unfile(timer);
        if (!timer->active)
            continue;
        if (timer->due.first > at || timer->due.second > startedBefore) {
            // Restarted since it was filed here.
            file(timer);
            continue;
        }
        timer->active = false;
        // The handler may destroy the timer; the id is its own copy.
        const QString id = timer->requestId;
        onTimeout(id);
    }
    arm();
}

} // namespace ZoAiChat
