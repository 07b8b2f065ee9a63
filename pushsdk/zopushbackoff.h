#pragma once

#include <QtCore/QtGlobal>

class QRandomGenerator;

/// Reconnect delays: capped exponential back-off with jitter. Attempt n (0 for the first retry
/// after a success) waits a random time in [d/2, d] where d = min(capMs, baseMs * 2^n), so
/// clients that lost the same gateway at once do not come back in step.
class ZoPushBackoff
{
public:
    static constexpr int kBaseMs = 500;
    static constexpr int kCapMs = 30000;

    explicit ZoPushBackoff(int baseMs = kBaseMs, int capMs = kCapMs)
        : baseMs(baseMs)
        , capMs(capMs)
    { }

    /// The upper bound d of attempt's delay.
    int ceilingMs(int attempt) const;
    /// A delay for attempt drawn from random.
    int delayMs(int attempt, QRandomGenerator& random) const;

private:
    int baseMs;
    int capMs;
};
