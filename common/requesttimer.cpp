#include "common/requesttimer.h"

#include "common/requestdeadlines.h"

namespace ZoAiChat {

RequestTimer::~RequestTimer()
{
    if (deadlines)
        deadlines->removed(this);
}

void RequestTimer::attach(RequestDeadlines* newDeadlines, const QString& id)
{
    requestId = id;
    if (newDeadlines == deadlines)
        return;
    if (deadlines)
        deadlines->removed(this);
    deadlines = newDeadlines;
    if (active && deadlines)
        deadlines->started(this);
}

void RequestTimer::start(int msec)
{
    intervalMs = msec < 0 ? 0 : msec;
    start();
}

void RequestTimer::start()
{
    active = true;
    if (deadlines)
        deadlines->started(this);
}

void RequestTimer::stop()
{
    // Left where it is filed: a stream stops and starts its timer on every section.
    active = false;
}

} // namespace ZoAiChat
