#pragma once

#include <QtCore/QJsonValue>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

class IZoAiChatClient;
class QThread;
struct ZoAiResultCallback;

/// The home-thread end of one client: the queue of results on their way to the client's thread,
/// the context object of every hand-over to that thread, and the holder of the client's engine
/// reference.
///
/// It lives on the client's home thread and is shared (std::shared_ptr) by the facade, by every
/// callback wrapper the engine holds and by every drain queued to the home thread, so a queued
/// drain never targets a destroyed object (a flush on the application thread holds it weakly).
/// Whether the client still exists is decided on the home thread right before each callback; the
/// facade's destructor clears `alive` on that same thread, so no callback can run once
/// DestroyChatClient() has returned. The object itself is deleted through deleteLater() on its own
/// thread when the last reference goes (see create()).
///
/// Results are coalesced: every result of the client's requests joins one queue, in the order the
/// engine handed them over, and one queued call to the home thread (a drain) delivers all that are
/// there when it runs. Results handed over on the application thread are held until the event the
/// application thread is handling returns to its loop, so that the results of one read of an
/// answer travel together; results handed over on any other thread post the drain at once.
class ZoAiDeliveryTarget : public QObject, public std::enable_shared_from_this<ZoAiDeliveryTarget>
{
    Q_OBJECT

public:
    /// Makes a target living on the calling thread.
    static std::shared_ptr<ZoAiDeliveryTarget> create();

    /// True while the facade exists. Written only on the home thread (by the facade's destructor);
    /// read there before each callback and on the application thread as an early discard.
    bool isAlive() const { return alive.load(std::memory_order_acquire); }

    /// Hands one result of a request to the home thread; any thread. On the home thread itself the
    /// result (with any still queued before it) is delivered before this returns. A result whose
    /// request was dismissed, or whose client is gone, by the time its turn comes is dropped.
    void deliver(std::shared_ptr<ZoAiResultCallback> request, QJsonValue result, bool finished);

    /// Called by the facade's destructor on the home thread. Returns the engine reference, which
    /// the caller releases (the engine itself is always destroyed on the application thread).
    QSharedPointer<IZoAiChatClient> close();

    /// Stores the engine reference obtained on the application thread, unless the facade has gone
    /// or a reference is held already. Thread-safe.
    void adoptEngine(const QSharedPointer<IZoAiChatClient>& engine);

    bool hasEngine() const;

    /// Application thread, once the event that queued results has returned (ZoAiDeliveryFlusher):
    /// posts the drain, or drops the results of a client that is gone.
    void flush();

private:
    struct Pending
    {
        std::shared_ptr<ZoAiResultCallback> request;
        QJsonValue result;
        bool finished = false;
    };

    ZoAiDeliveryTarget();
    ~ZoAiDeliveryTarget() override;

    /// Home thread: the queued call that delivers what is queued.
    void drain();
    /// Home thread: delivers queued results one at a time until none is left. Each is taken off
    /// the queue before its callback runs, so a callback that runs an event loop of its own (and
    /// with it a later drain) sees the results after it in their order, never one twice.
    void deliverQueued();

    QThread* const homeThread; ///< the thread the target lives on; fixed for its whole life
    std::atomic<bool> alive { true };
    mutable std::mutex engineMutex; ///< guards heldEngine: set on the application thread, cleared
                                    ///< on the home thread
    QSharedPointer<IZoAiChatClient> heldEngine;

    std::mutex queueMutex; ///< guards the three below: filled on the application thread (or
                           ///< any other), emptied on the home thread; never held during a
                           ///< callback
    std::deque<Pending> queue;
    bool flushScheduled = false; ///< a flush is queued on the application thread, not yet run
    bool drainPending = false; ///< a drain is queued on the home thread and has not started
};
