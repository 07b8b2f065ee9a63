#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QCoreApplication>

class ZoAccountSdkProxy;
class ZoDcInfoC;
class ZoDomainMgr;
class ZoSession;

/// The suite's application object, for hosts that want the host services in place before the
/// first request, or that change them in code (ZoHostRuntime) before they are first used. Its
/// constructor attaches the host runtime to it (ZoHostRuntime::attachToApplication: the default
/// services and the profile's trusted CA file); its destructor removes the services again.
///
/// A host does not need it: under a plain QCoreApplication or QApplication the host runtime
/// attaches itself to that application object on first use, and the getters below answer the
/// same way.
class ZOAIHOST_EXPORT ZoCoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    ZoCoreApplication(int& argc, char** argv);
    ~ZoCoreApplication() override;

    /// The application object when it is a ZoCoreApplication; null for a plain
    /// QCoreApplication or before/after the application's life.
    static ZoCoreApplication* instance();

    /// The host services of the current application object, whatever its class; null without
    /// an application object or once the service has been removed. Any thread.
    static ZoAccountSdkProxy* getAccountSDK();
    static ZoDomainMgr* getDomainMgr();
    static ZoDcInfoC* getDcInfo();
    static ZoSession* currentSession();
};
