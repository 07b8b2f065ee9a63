// How an engine ends. It is owned only through the shared reference that create() hands out: when
// the last one goes, the engine is abandoned, so it hands nothing more to any callback, and it is
// deleted where none of its code can be running: at once when that is this very moment (its own
// thread, none of its callbacks in progress, so no engine code waits on the stack for one to
// return), otherwise through its event loop. Nothing else deletes an engine that create() made.
#include "engine/zoaichatclientimpl.h"
#include "engine/zoaienginetransports.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// Engines abandoned whose deferred deletion has not run yet. The application object drops the
// events still posted when it goes, so its post routine deletes what is left: on the application
// thread, outside any engine code, before the push registration and the SDK go.
std::mutex g_retiringMutex;
std::vector<QPointer<ZoAiChatClientImpl>> g_retiring;

void deleteRetiringEngines()
{
    std::vector<QPointer<ZoAiChatClientImpl>> retiring;
    {
        const std::lock_guard<std::mutex> lock(g_retiringMutex);
        retiring.swap(g_retiring);
    }
    for (const QPointer<ZoAiChatClientImpl>& engine : retiring)
        delete engine.data();
}

} // namespace

QSharedPointer<ZoAiChatClientImpl> ZoAiChatClientImpl::create()
{
    return create(productionTransports());
}

QSharedPointer<ZoAiChatClientImpl> ZoAiChatClientImpl::create(
    std::unique_ptr<ZoAiEngineTransports> transports)
{
    if (QCoreApplication::instance()) {
        // Engines deleted since have left null entries behind.
        const std::lock_guard<std::mutex> lock(g_retiringMutex);
        g_retiring.erase(std::remove_if(g_retiring.begin(), g_retiring.end(),
                             [](const QPointer<ZoAiChatClientImpl>& p) { return p.isNull(); }),
            g_retiring.end());
        static const bool routine = [] {
            qAddPostRoutine(deleteRetiringEngines);
            return true;
        }();
        Q_UNUSED(routine);
    }
    return QSharedPointer<ZoAiChatClientImpl>(
        new ZoAiChatClientImpl(nullptr, std::move(transports)), release);
}

void ZoAiChatClientImpl::release(ZoAiChatClientImpl* engine)
{
    engine->abandoned.store(true, std::memory_order_release);
    // Engine code returns into the host only through a callback, so outside one nothing of the
    // engine is on this thread's stack. Without an application object none can run at all.
    if (!QCoreApplication::instance()
        || (QThread::currentThread() == engine->thread() && engine->callbacksRunning == 0)) {
        delete engine;
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(g_retiringMutex);
        g_retiring.emplace_back(engine);
    }
    engine->deleteLater();
}

bool ZoAiChatClientImpl::isAbandoned() const
{
    return abandoned.load(std::memory_order_acquire);
}
