#include "api/sharedengine.h"

#include "engine/zoaichatclientimpl.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

namespace {

// The engine that clients share, kept here and not only in the push registration object: that
// object is given back when the application's event loop ends and is not made again, while the
// clients and their engine go on (a host may run its loop again). Application thread only.
QWeakPointer<ZoAiChatClientImpl>& processEngine()
{
    static QWeakPointer<ZoAiChatClientImpl> engine;
    return engine;
}

} // namespace

QSharedPointer<IZoAiChatClient> sharedEngine()
{
    Q_ASSERT(QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread());
    if (!QCoreApplication::instance())
        return {};
    // Asked on every call, so that the registration object is made before the first engine for as
    // long as it may still be made; null once it has been given back.
    ZoAiPushBizSdk* holder = ZoAiPushBizSdk::instance();
    QSharedPointer<ZoAiChatClientImpl> engine = processEngine().toStrongRef();
    if (!engine) {
        // Made after the push registration object, so that the engines' exit routine runs
        // before its own (post routines run last in, first out).
        engine = ZoAiChatClientImpl::create();
        processEngine() = engine;
    }
    if (holder)
        holder->engine = engine;
    return engine;
}
