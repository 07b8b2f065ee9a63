#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QCoreApplication>

class ZoAccountSdkProxy;
class ZoDcInfoC;
class ZoDomainMgr;
class ZoSession;

/// The suite's application object. Its constructor installs the default host services
/// (ZoHostRuntime::installDefaultServices) and adds the profile's trusted CA file to the default
/// TLS configuration; its destructor removes the services again.
class ZOAIHOST_EXPORT ZoCoreApplication : public QCoreApplication
{
    Q_OBJECT
public:
    ZoCoreApplication(int& argc, char** argv);
    ~ZoCoreApplication() override;

    /// The application object when it is a ZoCoreApplication; null for a plain
    /// QCoreApplication or before/after the application's life.
    static ZoCoreApplication* instance();

    ZoAccountSdkProxy* getAccountSDK() const;
    ZoDomainMgr* getDomainMgr() const;
    ZoDcInfoC* getDcInfo() const;
    ZoSession* currentSession() const;
};
