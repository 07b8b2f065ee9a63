#include "push/zoaipushsdkproxy.h"

#include "common/zoailog.h"
#include "host/cloudnotify/cloudnotifymanager.h"
#include "host/cloudnotify/metatypes.h"
#include "host/zolibraries.h"

#include <QtCore/QLibrary>

ZoAiPushSdkProxy::ZoAiPushSdkProxy()
    : QObject(nullptr)
{
    // The manager's signals are connected by their texts and may be queued across threads: the
    // value types must be known by name before the first connection.
    ai_notify::protocol::registerMetaTypes();
}

ZoAiPushSdkProxy::~ZoAiPushSdkProxy() = default;

bool ZoAiPushSdkProxy::_loadLib()
{
    if (library)
        return true;
    ZoLibraries* libraries = ZoLibraries::getInstance();
    if (!libraries)
        return false;
    if (!libraries->loadPluginByDllName(QStringLiteral("zoaipushsdk"),
            QStringLiteral("zoaipushsdk"), QStringLiteral("./addons/zoaipushsdk"))) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiPushSdkProxy::_loadLib load push sdk failure"));
        return false;
    }
    library = libraries->item(QStringLiteral("zoaipushsdk"));
    if (!library)
        return false;

    auto instanceFn = reinterpret_cast<CloudNotifyManagerInstanceFn>(
        library->resolve("CloudNotifyManagerInstance"));
    if (!instanceFn) {
        ZOAI_LOG_WARNING(QStringLiteral(
            "ZoAiPushSdkProxy::_loadLib resolve CloudNotifyManagerInstance failure"));
        return false;
    }
    manager = instanceFn();
    if (!manager)
        return false;
    if (manager->init() < 1) {
        manager = nullptr;
        return false;
    }

    // The manager knows us only as a QObject and connects by signature texts. Type 0 is the
    // automatic connection: a status reported from an SDK thread is queued to ours.
    manager->connectSignal("2sigStatusChanged(int)", this, "2sigStatusChanged(int)", 0);
    manager->connectSignal("2sigReportDcData(const QString&, const QMap<QString, QString>&)", this,
        "2sigReportDcData(const QString&, const QMap<QString, QString>&)", 0);
    manager->connectSignal("2sigError(ai_notify::protocol::ErrorInfo)", this,
        "2sigError(ai_notify::protocol::ErrorInfo)", 0);
    manager->connectSignal("2destroyed()", this, "1onCloudNotifyManagerDestroyed()", 0);

    emit sigSdkLoad();
    return true;
}

int ZoAiPushSdkProxy::status() const
{
    return manager ? manager->status() : -1;
}

CloudNotifyChannel* ZoAiPushSdkProxy::createChannel(const int& businessId)
{
    return manager ? manager->createChannel(businessId) : nullptr;
}

void ZoAiPushSdkProxy::releaseChannel(CloudNotifyChannel* channel)
{
    if (manager)
        manager->releaseChannel(channel);
}

void ZoAiPushSdkProxy::registerAuth(const AuthInfo* info)
{
    _loadLib();
    if (manager)
        manager->registerAuth(info);
}

void ZoAiPushSdkProxy::unregisterAuth()
{
    if (!manager)
        return;
    manager->unregisterAuth();
    emit sigStatusChanged(manager ? manager->status() : -1);
}

void ZoAiPushSdkProxy::releaseManager()
{
    if (manager)
        manager->release();
    manager = nullptr;
}

void ZoAiPushSdkProxy::onCloudNotifyManagerDestroyed()
{
    manager = nullptr;
}
