/*
 * Counts results in a state that each callback co-owns; the final result that brings the count to
 * the expected number ends the wait.
 */
#include "resulttally.h"

#include <QtCore/QJsonObject>

namespace perf {

ResultTally::ResultTally(int expectedFinals)
{
    state->expected = expectedFinals;
    // With no final to wait for, no callback could complete the wait.
    if (expectedFinals <= 0)
        state->done.done();
}

std::function<bool(QJsonValue, bool)> ResultTally::callback() const
{
    return [s = state](QJsonValue result, bool finished) {
        s->results.fetch_add(1, std::memory_order_relaxed);
        if (!finished)
            return false;
        const int code = result.toObject()
                             .value(QLatin1String("data"))
                             .toObject()
                             .value(QLatin1String("code"))
                             .toInt();
        if (code != 0) {
            s->errors.fetch_add(1, std::memory_order_relaxed);
            s->lastError.store(code, std::memory_order_relaxed);
        }
        // fetch_add returns the old value: with 3 expected, the call that reads 2 completes, and a
        // fourth final does not.
        if (s->finals.fetch_add(1, std::memory_order_acq_rel) + 1 == s->expected)
            s->done.done();
        return false;
    };
}

} // namespace perf
