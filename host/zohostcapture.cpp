/*
 * Keeps log lines and events in two process-wide lists, each filled only while its own switch is
 * on. One mutex guards both lists and their switches. Switching capture off keeps what was
 * gathered; the clear calls empty the lists.
 */
#include "host/zohostcapture.h"

#include <atomic>
#include <mutex>

namespace {

struct CaptureState
{
    std::mutex mutex;
    // Atomic because logCaptureOn() reads it without the mutex, which spares each log call a lock.
    std::atomic<bool> logOn { false };
    bool eventsOn = false;
    QStringList lines;
    QList<ZoCapturedEvent> events;
};

CaptureState& state()
{
    static CaptureState* s = new CaptureState; // never destroyed: lines may come during exit
    return *s;
}

} // namespace

namespace ZoHostCapture {

void addLogLine(const QString& line)
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Tested again under the lock, since capture may have been switched off after the logger
    // asked.
    if (s.logOn)
        s.lines.append(line);
}

void addEvent(const ZoCapturedEvent& event)
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.eventsOn)
        s.events.append(event);
}

void setLogCapture(bool on)
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.logOn = on;
}

bool logCaptureOn()
{
    return state().logOn.load(std::memory_order_acquire);
}

QStringList logLines()
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Copied under the lock, so lines added later do not appear in the caller's list.
    return s.lines;
}

void clearLogLines()
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.lines.clear();
}

void setEventCapture(bool on)
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.eventsOn = on;
}

QList<ZoCapturedEvent> events()
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.events;
}

void clearEvents()
{
    CaptureState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.events.clear();
}

} // namespace ZoHostCapture
