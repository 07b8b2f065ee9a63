/*
 * Ties the host services to the application's lifetime and forwards the static getters to the host
 * runtime.
 */
#include "host/zocoreapplication.h"

#include "host/zohostruntime.h"

ZoCoreApplication::ZoCoreApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv)
{
    ZoHostRuntime::attachToApplication();
}

ZoCoreApplication::~ZoCoreApplication()
{
    // Runs before the base destructor, so the services go while the QCoreApplication part still
    // exists.
    ZoHostRuntime::removeAllServices();
}

ZoCoreApplication* ZoCoreApplication::instance()
{
    // The cast yields null when the application is of another class.
    return qobject_cast<ZoCoreApplication*>(QCoreApplication::instance());
}

ZoAccountSdkProxy* ZoCoreApplication::getAccountSDK()
{
    return ZoHostRuntime::accountSdk();
}
ZoDomainMgr* ZoCoreApplication::getDomainMgr()
{
    return ZoHostRuntime::domainMgr();
}
ZoDcInfoC* ZoCoreApplication::getDcInfo()
{
    return ZoHostRuntime::dcInfo();
}
ZoSession* ZoCoreApplication::currentSession()
{
    return ZoHostRuntime::session();
}
