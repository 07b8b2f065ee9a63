#pragma once

#include "engine/callbackdismissal.h"

#include <QtCore/QJsonValue>
#include <functional>
#include <memory>
#include <utility>

/// One request's result callback as its home thread calls it, with the request's dismissed flag.
///
/// Shared (std::shared_ptr) by the request's wrapper, which the engine holds on the application
/// thread, and by every result of the request waiting in the client's delivery queue. It is shared
/// rather than weak so that results already queued when the caller dismissed the request still see
/// the flag after the engine has dropped the wrapper. The callback is called on the home thread
/// only; the flag is set there and read on both threads. The wrapper carries the same dismissal to
/// the engine, which hears of a dismissal as soon as it is made.
struct ZoAiResultCallback
{
    explicit ZoAiResultCallback(std::function<bool(QJsonValue, bool)> fn)
        : callback(std::move(fn))
    { }

    bool isDismissed() const { return dismissal->isDismissed(); }

    const std::function<bool(QJsonValue, bool)> callback;
    const std::shared_ptr<ZoAiChat::CallbackDismissal> dismissal
        = std::make_shared<ZoAiChat::CallbackDismissal>();
};
