#pragma once

#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <atomic>
#include <memory>
#include <mutex>

class IZoAiChatClient;

/// The home-thread end of one client: the context object of every hand-over back to the client's
/// thread, and the holder of the client's engine reference.
///
/// It lives on the client's home thread and is shared (std::shared_ptr) by the facade, by every
/// callback wrapper the engine holds and by every delivery queued to the home thread, so a queued
/// delivery never targets a destroyed object. Whether the client still exists is decided on the
/// home thread when a delivery runs; the facade's destructor clears `alive` on that same thread, so
/// no callback can run once DestroyChatClient() has returned. The object itself is deleted through
/// deleteLater() on its own thread when the last reference goes (see create()).
class ZoAiDeliveryTarget : public QObject
{
    Q_OBJECT

public:
    /// Makes a target living on the calling thread.
    static std::shared_ptr<ZoAiDeliveryTarget> create();

    /// True while the facade exists. Written only on the home thread (by the facade's destructor);
    /// read there before each delivery and on the application thread as an early discard.
    bool isAlive() const { return m_alive.load(std::memory_order_acquire); }

    /// Called by the facade's destructor on the home thread. Returns the engine reference, which
    /// the caller releases (the engine itself is always destroyed on the application thread).
    QSharedPointer<IZoAiChatClient> close();

    /// Stores the engine reference obtained on the application thread, unless the facade has gone
    /// or a reference is held already. Thread-safe.
    void adoptEngine(const QSharedPointer<IZoAiChatClient>& engine);

    bool hasEngine() const;

private:
    ZoAiDeliveryTarget() = default;
    ~ZoAiDeliveryTarget() override = default;

    std::atomic<bool> m_alive { true };
    mutable std::mutex m_engineMutex; ///< guards m_engine: set on the application thread, cleared
                                      ///< on the home thread
    QSharedPointer<IZoAiChatClient> m_engine;
};
