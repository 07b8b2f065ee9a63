#include "api/zoaideliverytarget.h"

#include "api/zoaideliveryflusher.h"
#include "api/zoairesultcallback.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <zoaichatclient/IZoAiChatClient.h>

std::shared_ptr<ZoAiDeliveryTarget> ZoAiDeliveryTarget::create()
{
    // The last reference may be dropped on any thread (the engine drops its wrappers on the
    // application thread); deleteLater() hands the deletion to the target's own thread, where no
    // delivery for it can be running at that moment. If that thread has finished, Qt deletes the
    // object when it cleans the thread up.
    return std::shared_ptr<ZoAiDeliveryTarget>(
        new ZoAiDeliveryTarget, [](ZoAiDeliveryTarget* t) { t->deleteLater(); });
}

ZoAiDeliveryTarget::ZoAiDeliveryTarget()
    : homeThread(QThread::currentThread())
{ }

// Results still queued belong to a client that is gone; their callbacks go with them, on the
// home thread.
ZoAiDeliveryTarget::~ZoAiDeliveryTarget() = default;

void ZoAiDeliveryTarget::deliver(
    std::shared_ptr<ZoAiResultCallback> request, QJsonValue result, bool finished)
{
    QThread* const here = QThread::currentThread();
    QCoreApplication* const app = QCoreApplication::instance();
    // Without a loop of its own to come back to, a thread other than the application thread
    // cannot hold its results back: the drain is posted at once.
    const bool hold = here != homeThread && app && here == app->thread();
    bool postFlush = false;
    bool postDrain = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(Pending { std::move(request), std::move(result), finished });
        if (here != homeThread && !drainPending) {
            if (!hold) {
                drainPending = true;
                postDrain = true;
            } else if (!flushScheduled) {
                flushScheduled = true;
                postFlush = true;
            }
        }
    }
    if (here == homeThread) {
        // What Qt's automatic connection would do: a direct call, so that an immediate error of
        // a client made on the application thread arrives before request() returns. Results
        // queued before this one go first.
        deliverQueued();
    } else if (postDrain) {
        QMetaObject::invokeMethod(
            this, [self = shared_from_this()] { self->drain(); }, Qt::QueuedConnection);
    } else if (postFlush) {
        ZoAiDeliveryFlusher::schedule(weak_from_this());
    }
}

void ZoAiDeliveryTarget::flush()
{
    // Declared before the lock, so that what it holds (the callers' callbacks) goes after the
    // lock has been let go.
    std::deque<Pending> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        flushScheduled = false;
        // Every result of a client that is gone would be dropped on the home thread anyway, and
        // that thread may have finished since: a drain posted to it would never run and would keep
        // the target and its results alive for good.
        if (!isAlive()) {
            dropped.swap(queue);
            return;
        }
        // A drain still running on the home thread may have taken everything already.
        if (queue.empty() || drainPending)
            return;
        drainPending = true;
    }
    QMetaObject::invokeMethod(
        this, [self = shared_from_this()] { self->drain(); }, Qt::QueuedConnection);
}

void ZoAiDeliveryTarget::drain()
{
    {
        // Cleared before delivering, not after: a result queued while a callback of this drain
        // runs an event loop of its own must get a drain that can run inside that loop.
        std::lock_guard<std::mutex> lock(queueMutex);
        drainPending = false;
    }
    deliverQueued();
}

void ZoAiDeliveryTarget::deliverQueued()
{
    for (;;) {
        Pending next;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (queue.empty())
                return;
            next = std::move(queue.front());
            queue.pop_front();
        }
        // Both checked on the home thread right before the call: the facade's destructor and the
        // callback that dismisses a request run on this thread too, possibly from inside the
        // previous callback of this loop.
        if (!isAlive() || next.request->isDismissed())
            continue;
        const bool stop = next.request->callback(std::move(next.result), next.finished);
        // Tells the engine too, which stops what is still on its way for the request.
        if (stop && !next.finished)
            next.request->dismissal->dismiss();
    }
}

QSharedPointer<IZoAiChatClient> ZoAiDeliveryTarget::close()
{
    alive.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(engineMutex);
    return std::exchange(heldEngine, {});
}

void ZoAiDeliveryTarget::adoptEngine(const QSharedPointer<IZoAiChatClient>& engine)
{
    std::lock_guard<std::mutex> lock(engineMutex);
    if (isAlive() && !heldEngine)
        heldEngine = engine;
}

bool ZoAiDeliveryTarget::hasEngine() const
{
    std::lock_guard<std::mutex> lock(engineMutex);
    return !heldEngine.isNull();
}
