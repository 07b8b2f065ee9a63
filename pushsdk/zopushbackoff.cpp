/*
 * Computes delays that double with each attempt up to a cap, then randomises their upper half.
 */
#include "zopushbackoff.h"

#include <QtCore/QRandomGenerator>
#include <algorithm>

int ZoPushBackoff::ceilingMs(int attempt) const
{
    const int shift = std::clamp(attempt, 0, 20);
    const qint64 delay = static_cast<qint64>(baseMs) << shift;
    return static_cast<int>(std::min<qint64>(delay, capMs));
}

int ZoPushBackoff::delayMs(int attempt, QRandomGenerator& random) const
{
    const int ceiling = ceilingMs(attempt);
    const int half = ceiling / 2;
    // A ceiling of 1000 gives 500 to 1000, both included, as bounded() excludes its limit.
    return half + static_cast<int>(random.bounded(static_cast<quint32>(ceiling - half + 1)));
}
