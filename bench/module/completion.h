#pragma once

#include <atomic>
#include <memory>

class QEventLoop;

namespace perf {

/// Something that another thread (or this one) reports as done, waited for in the event loop of
/// the application thread. Copies share one state, so a callback can hold one by value and report
/// after the waiter has given up without touching anything that is gone.
class Completion
{
public:
    /// Any thread, any number of times.
    void done() const;
    bool isDone() const { return state->flag.load(std::memory_order_acquire); }
    /// On the application thread: runs its event loop until done() or timeoutMs have passed.
    bool wait(int timeoutMs) const;

private:
    struct State
    {
        std::atomic<bool> flag { false };
        QEventLoop* loop = nullptr; ///< only touched on the application thread
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace perf
