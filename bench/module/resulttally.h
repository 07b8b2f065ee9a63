#pragma once

#include "completion.h"

#include <QtCore/QJsonValue>
#include <atomic>
#include <functional>
#include <memory>

namespace perf {

/// Counts the results of the requests that share it and is done once `expected` of them have had
/// their final result. The callback holds the tally's state, so results that come after the
/// waiter gave up touch nothing that is gone. Thread-safe counters: the callbacks run on the
/// clients' home threads, the waiter on the application thread.
class ResultTally
{
public:
    explicit ResultTally(int expectedFinals = 1);

    /// The callback to hand to request(); never dismisses.
    std::function<bool(QJsonValue, bool)> callback() const;
    /// Runs the application thread's event loop until done or timeoutMs have passed.
    bool wait(int timeoutMs) const { return state->done.wait(timeoutMs); }

    int results() const { return state->results.load(); }
    int finals() const { return state->finals.load(); }
    /// Final results that carry an error code.
    int errors() const { return state->errors.load(); }
    /// The code of the last error, 0 when there was none.
    int lastError() const { return state->lastError.load(); }

private:
    struct State
    {
        int expected = 1;
        std::atomic<int> results { 0 };
        std::atomic<int> finals { 0 };
        std::atomic<int> errors { 0 };
        std::atomic<int> lastError { 0 };
        Completion done;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace perf
