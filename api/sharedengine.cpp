#include "api/sharedengine.h"

#include "engine/zoaichatclientimpl.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace {

// Destroys the engine on its own thread, never in the middle of its own work. The last reference
// may go on a home thread (a facade destroyed there), or on the application thread inside one of
// the engine's own callbacks: a client given back from inside its final result, while the engine's
// network reply is still emitting the signal that delivered it (Qt forbids deleting a reply from
// its own signal). Both only schedule the deletion. Outside any event loop (after the application's
// loop has ended, or without an application object) nothing could run a deferred deletion, and no
// engine code is on the stack: the engine is deleted where it is.
void destroyEngine(ZoAiChatClientImpl* engine)
{
    QThread* const current = QThread::currentThread();
    if (!QCoreApplication::instance() || (current == engine->thread() && current->loopLevel() == 0))
        delete engine;
    else
        engine->deleteLater();
}

} // namespace

QSharedPointer<IZoAiChatClient> sharedEngine()
{
    Q_ASSERT(QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread());
    ZoAiPushBizSdk* holder = ZoAiPushBizSdk::instance();
    if (!holder)
        return {};
    if (QSharedPointer<ZoAiChatClientImpl> engine = holder->engine.toStrongRef())
        return engine;
    QSharedPointer<ZoAiChatClientImpl> engine(new ZoAiChatClientImpl(nullptr), destroyEngine);
    holder->engine = engine;
    return engine;
}
