// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QtCore/QJsonValue>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace ZoAiChat {

/// The dismissed state of one request's result callback, for a callback that runs on another
/// thread than the engine (the facade's, on the caller's home thread).
///
/// The caller dismisses a request by returning true from its callback, on its own thread; the
/// engine would hear of it only from the next result it hands over, which may be long in coming
/// (a model that thinks before its next words). So the request's callback carries this object
/// (DismissibleCallback): the caller's thread marks it, and the engine, which watches it from its
/// own thread, is told at once and acts on its own thread (it aborts an HTTP reply there, which no
/// other thread may touch). Shared by the callback's copies; the flag is read on both threads.
class CallbackDismissal
{
public:
    bool isDismissed() const { return dismissed.load(std::memory_order_acquire); }
    /// Any thread: the caller has dismissed the request. The first call runs what watch() set,
    /// on this thread; later calls change nothing.
    void dismiss();
    /// What dismiss() runs: it must only hand over to the engine's thread. Set by the engine when
    /// it registers the request, before any result can have been handed over.
    void watch(std::function<void()> onDismissed);

private:
    std::atomic<bool> dismissed { false };
    std::mutex mutex; ///< guards notify: set on the engine's thread, run on the caller's
    std::function<void()> notify;
};

/// A result callback together with its request's dismissal: what the facade hands the engine in
/// place of the caller's callback. The engine finds the dismissal in the callback it is given
/// (dismissalOf); any other callback is simply called.
struct DismissibleCallback
{
    std::function<bool(QJsonValue, bool)> call;
    std::shared_ptr<CallbackDismissal> dismissal;

    bool operator()(QJsonValue value, bool finished) const
    {
        return call(std::move(value), finished);
    }
};

/// The dismissal that callback carries, or null when it is not a DismissibleCallback.
CallbackDismissal* dismissalOf(const std::function<bool(QJsonValue, bool)>& callback);
/// Whether callback's true result says that its caller dismissed the request. The facade's
/// callback also answers true for a result it drops because its client is gone, which is no
/// dismissal: its requests run on. Any other callback dismisses by returning true.
bool isDismissal(const std::function<bool(QJsonValue, bool)>& callback, bool returned);

} // namespace ZoAiChat
