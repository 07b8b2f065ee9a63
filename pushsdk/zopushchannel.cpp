/*
 * Binds a business channel to its manager: receivers attach by signal and slot strings, and
 * payloads are forwarded until retire() clears the manager pointer, after which connecting and
 * sending both fail.
 */
#include "zopushchannel.h"

#include "host/cloudnotify/metatypes.h"
#include "zopushmanager.h"

#include <QtCore/QThread>

ZoPushChannel::ZoPushChannel(int businessId, ZoPushManager* manager)
    : QObject(manager)
    , businessIdValue(businessId)
    , channelManager(manager)
{ }

ZoPushChannel::~ZoPushChannel() = default;

bool ZoPushChannel::connectSignal(
    const char* signal, const QObject* receiver, const char* member, int type)
{
    if (!signal || !receiver || !member || !channelManager)
        return false;
    ai_notify::protocol::registerMetaTypes();
    return static_cast<bool>(
        QObject::connect(this, signal, receiver, member, Qt::ConnectionType(type)));
}

void ZoPushChannel::disconnectReceiver(const QObject* receiver, const char* member)
{
    if (!receiver)
        return;
    // The null signal matches every signal; a null member likewise drops all of receiver's slots.
    QObject::disconnect(this, nullptr, receiver, member);
}

quint64 ZoPushChannel::send(int kind, const QByteArray& payload, int flags)
{
    if (!channelManager || QThread::currentThread() != thread())
        return 0;
    return channelManager->sendFromChannel(this, kind, payload, flags);
}

void ZoPushChannel::retire()
{
    channelManager = nullptr;
    // Named one by one, so that connections to QObject's own destroyed() stay in place.
    disconnect(this, &ZoPushChannel::sigDataResp, nullptr, nullptr);
    disconnect(this, &ZoPushChannel::sigMessageReceived, nullptr, nullptr);
    disconnect(this, &ZoPushChannel::sigError, nullptr, nullptr);
}
