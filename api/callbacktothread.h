#pragma once

#include <QtCore/QJsonValue>
#include <functional>
#include <memory>

class ZoAiDeliveryTarget;

/// Builds the function the engine calls in place of the caller's result callback, on the
/// application thread. It never calls the caller itself: it hands each result to the target's
/// delivery queue, which carries it to the target's (home) thread together with every other
/// result ready for that client, and returns whether the request is dismissed by then (on the
/// home thread itself the result is delivered before it returns); or it returns true when the
/// result is discarded because the client is gone ("discard, obj is destroy") or the caller
/// dismissed the request ("discard, already dismissed by user"). The function is a
/// ZoAiChat::DismissibleCallback: a dismissal made on the home thread reaches the engine at once,
/// not only with the next result. On the home thread, just before each call, the
/// target checks both again: a result queued before the client was destroyed or before the caller
/// dismissed the request is dropped there, so no callback runs after DestroyChatClient() has
/// returned and none after a dismissal, the final result included.
std::function<bool(QJsonValue, bool)> callbackToThread(
    std::shared_ptr<ZoAiDeliveryTarget> target, std::function<bool(QJsonValue, bool)> callback);
