#include "api/zoaideliverytarget.h"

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

QSharedPointer<IZoAiChatClient> ZoAiDeliveryTarget::close()
{
    m_alive.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> lock(m_engineMutex);
    return std::exchange(m_engine, {});
}

void ZoAiDeliveryTarget::adoptEngine(const QSharedPointer<IZoAiChatClient>& engine)
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    if (isAlive() && !m_engine)
        m_engine = engine;
}

bool ZoAiDeliveryTarget::hasEngine() const
{
    std::lock_guard<std::mutex> lock(m_engineMutex);
    return !m_engine.isNull();
}
