#include "api/sharedengine.h"

#include "engine/zoaichatclientimpl.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace {

// Destroys the engine on its own thread. A reference dropped elsewhere (a facade destroyed on its
// home thread) only schedules the deletion; without an application object to run it the process
// is ending and the engine is deleted where it is.
void destroyEngine(ZoAiChatClientImpl* engine)
{
    if (QThread::currentThread() == engine->thread() || !QCoreApplication::instance())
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
