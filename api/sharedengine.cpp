#include "api/sharedengine.h"

#include "engine/zoaichatclientimpl.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

QSharedPointer<IZoAiChatClient> sharedEngine()
{
    Q_ASSERT(QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread());
    ZoAiPushBizSdk* holder = ZoAiPushBizSdk::instance();
    if (!holder)
        return {};
    if (QSharedPointer<ZoAiChatClientImpl> engine = holder->engine.toStrongRef())
        return engine;
    // Made after the push registration object, so that the engines' exit routine runs before its
    // own (post routines run last in, first out).
    QSharedPointer<ZoAiChatClientImpl> engine = ZoAiChatClientImpl::create();
    holder->engine = engine;
    return engine;
}
