/*
 * Redraws one stderr line with the seconds waited: start() sets the clock and the timer, onTick()
 * overwrites the line from its first column, and stop() wipes it.
 */
#include "zocliprogress.h"

#include <cstdio>
#include <unistd.h>

ZoCliProgress::ZoCliProgress(bool wanted, QObject* parent)
    : QObject(parent)
    , enabled(wanted && ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO))
    , timer(this)
{
    timer.setInterval(100);
    connect(&timer, &QTimer::timeout, this, &ZoCliProgress::onTick);
}

void ZoCliProgress::start()
{
    if (!enabled)
        return;
    elapsed.start();
    timer.start();
    onTick();
}

void ZoCliProgress::stop()
{
    timer.stop();
    // Never set without a terminal, so no escape codes reach a redirected stderr.
    if (!shown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown = false;
}

void ZoCliProgress::onTick()
{
    std::fprintf(stderr, "\rwaiting %.1f s", static_cast<double>(elapsed.elapsed()) / 1000.0);
    std::fflush(stderr);
    shown = true;
}
