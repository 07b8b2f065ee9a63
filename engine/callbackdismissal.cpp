// SPDX-License-Identifier: Apache-2.0
#include "engine/callbackdismissal.h"

namespace ZoAiChat {

void CallbackDismissal::dismiss()
{
    // Of two racing calls only one reads false here and goes on to notify, and by then
    // isDismissed() is already true.
    if (dismissed.exchange(true, std::memory_order_acq_rel))
        return;
    std::function<void()> run;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Copied so that it runs with the mutex released; a function that called watch() would
        // otherwise deadlock.
        run = notify;
    }
    if (run)
        run();
}

void CallbackDismissal::watch(std::function<void()> onDismissed)
{
    const std::lock_guard<std::mutex> lock(mutex);
    notify = std::move(onDismissed);
}

CallbackDismissal* dismissalOf(const std::function<bool(QJsonValue, bool)>& callback)
{
    // Matches the exact stored type only: a DismissibleCallback wrapped in a lambda yields null.
    const DismissibleCallback* carried = callback.target<DismissibleCallback>();
    return carried ? carried->dismissal.get() : nullptr;
}

bool isDismissal(const std::function<bool(QJsonValue, bool)>& callback, bool returned)
{
    if (!returned)
        return false;
    const CallbackDismissal* dismissal = dismissalOf(callback);
    return !dismissal || dismissal->isDismissed();
}

} // namespace ZoAiChat
