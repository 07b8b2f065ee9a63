#pragma once

#include "host/zoaihost_global.h"
#include "host/zocapturedevent.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

class ZoAccountSdkProxy;
class ZoDcInfoC;
class ZoDomainMgr;
class ZoFpccomb;
class ZoLibraries;
class ZoMemberUser;
class ZoSession;

/// Control of the host runtime for tests and tools: which service objects exist, where plug-ins
/// are looked for, and capture of log lines and usage events.
///
/// The service objects are process-wide. The runtime attaches itself to the application object,
/// whatever its class, once: the first getter called while it exists installs every service (the
/// ZoCoreApplication constructor does so at once), and they are removed again when it is
/// destroyed. Install and remove them on the application thread, and not from inside one of the
/// service's own signals. A removed service makes its getter yield null, which every caller treats
/// as "the host has no such service"; it stays removed until installed again, also for later
/// getters. The getters may be called from any thread.
class ZOAIHOST_EXPORT ZoHostRuntime
{
public:
    /// Attaches the runtime to the current application object, once per application object:
    /// installs the default services and adds the profile's trusted CA file to the default TLS
    /// configuration, and removes the services when that object is destroyed. Does nothing
    /// without an application object or when already attached to it.
    static void attachToApplication();
    /// Installs every missing service: account SDK, domain manager, usage-data service, session,
    /// cloud configuration, plug-in loader, member service. All of them read the host profile.
    static void installDefaultServices();
    static void removeAccountSdk();
    static void removeDomainMgr();
    static void removeDcInfo();
    static void removeSession();
    static void removeFpccomb();
    static void removeLibraries();
    static void removeMemberUser();
    static void removeAllServices();

    static ZoAccountSdkProxy* accountSdk();
    static ZoDomainMgr* domainMgr();
    static ZoDcInfoC* dcInfo();
    static ZoSession* session();
    static ZoFpccomb* fpccomb();
    static ZoLibraries* libraries();
    static ZoMemberUser* memberUser();

    /// Where ZoLibraries resolves relative plug-in folders; an empty text goes back to the
    /// profile / application directory / library directory order. Must be absolute.
    static bool setPluginRoot(const QString& absoluteDir);
    static QString pluginRoot();

    /// Log capture: every ZoxLogger line, "category level message", whatever the level filter.
    static void startLogCapture();
    static QStringList capturedLogLines();
    static void clearCapturedLogLines();
    static void stopLogCapture();

    /// Usage-event capture: every ZoDcInfoC::postGeneralEvent call.
    static void startEventCapture();
    static QList<ZoCapturedEvent> capturedEvents();
    static void clearCapturedEvents();
    static void stopEventCapture();
};
