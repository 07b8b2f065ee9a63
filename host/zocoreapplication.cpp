#include "host/zocoreapplication.h"

#include "host/zohostruntime.h"
#include "host/zohosttls.h"

ZoCoreApplication::ZoCoreApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv)
{
    ZoHostRuntime::installDefaultServices();
    ZoHostTls::applyToDefaultConfiguration();
}

ZoCoreApplication::~ZoCoreApplication()
{
    ZoHostRuntime::removeAllServices();
}

ZoCoreApplication* ZoCoreApplication::instance()
{
    return qobject_cast<ZoCoreApplication*>(QCoreApplication::instance());
}

ZoAccountSdkProxy* ZoCoreApplication::getAccountSDK() const
{
    return ZoHostRuntime::accountSdk();
}
ZoDomainMgr* ZoCoreApplication::getDomainMgr() const
{
    return ZoHostRuntime::domainMgr();
}
ZoDcInfoC* ZoCoreApplication::getDcInfo() const
{
    return ZoHostRuntime::dcInfo();
}
ZoSession* ZoCoreApplication::currentSession() const
{
    return ZoHostRuntime::session();
}
