#include "host/zohostruntime.h"

#include "host/zoaccountsdkproxy.h"
#include "host/zodcinfoc.h"
#include "host/zodomainmgr.h"
#include "host/zofpccomb.h"
#include "host/zohostcapture.h"
#include "host/zohosttls.h"
#include "host/zolibraries.h"
#include "host/zomemberuser.h"
#include "host/zosession.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QThread>
#include <atomic>
#include <mutex>

namespace {

struct Services
{
    std::mutex mutex;
    ZoAccountSdkProxy* accountSdk = nullptr;
    ZoDomainMgr* domainMgr = nullptr;
    ZoDcInfoC* dcInfo = nullptr;
    ZoSession* session = nullptr;
    ZoFpccomb* fpccomb = nullptr;
    ZoLibraries* libraries = nullptr;
    ZoMemberUser* memberUser = nullptr;
    QString pluginRoot;

    // The application object the services were installed for. Read without the lock on every
    // getter; attaching itself is serialised by its own mutex, so that a getter on another thread
    // waits until the services are there instead of finding them half installed.
    std::atomic<const QObject*> attachedTo { nullptr };
    std::mutex attachMutex;
};

// Installing a service may log; a getter reached from there must not try to attach again.
thread_local bool attaching = false;

Services& services()
{
    static Services* s = new Services; // never destroyed: getters may run during exit
    return *s;
}

// Service QObjects live on the application thread, whoever installs them.
template<typename T> T* makeService()
{
    auto* object = new T(nullptr);
    if (QCoreApplication* app = QCoreApplication::instance())
        if (object->thread() != app->thread())
            object->moveToThread(app->thread());
    return object;
}

// Taken out under the lock, destroyed outside it: a destructor may log or emit.
template<typename T> void destroyQObject(T* object)
{
    if (!object)
        return;
    if (object->thread() == QThread::currentThread())
        delete object;
    else
        object->deleteLater();
}

template<typename T> T* take(T*& slot)
{
    std::lock_guard<std::mutex> lock(services().mutex);
    T* object = slot;
    slot = nullptr;
    return object;
}

template<typename T> T* get(T* const& slot)
{
    ZoHostRuntime::attachToApplication();
    std::lock_guard<std::mutex> lock(services().mutex);
    return slot;
}

} // namespace

void ZoHostRuntime::attachToApplication()
{
    QCoreApplication* app = QCoreApplication::instance();
    Services& s = services();
    if (!app || attaching || s.attachedTo.load(std::memory_order_acquire) == app)
        return;
    std::lock_guard<std::mutex> lock(s.attachMutex);
    if (s.attachedTo.load(std::memory_order_acquire) == app)
        return;
    attaching = true;
    // Emitted by ~QObject on the application thread, after the application's post routines (which
    // may still need the services) have run. A functor without a context object is called
    // directly, so this works whichever thread attaches.
    QObject::connect(app, &QObject::destroyed, [](QObject* gone) {
        ZoHostRuntime::removeAllServices();
        const QObject* expected = gone;
        services().attachedTo.compare_exchange_strong(expected, nullptr);
    });
    installDefaultServices();
    ZoHostTls::applyToDefaultConfiguration();
    s.attachedTo.store(app, std::memory_order_release);
    attaching = false;
}

void ZoHostRuntime::installDefaultServices()
{
    Services& s = services();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.accountSdk)
        s.accountSdk = makeService<ZoAccountSdkProxy>();
    if (!s.domainMgr)
        s.domainMgr = makeService<ZoDomainMgr>();
    if (!s.dcInfo)
        s.dcInfo = makeService<ZoDcInfoC>();
    if (!s.session)
        s.session = makeService<ZoSession>();
    if (!s.fpccomb)
        s.fpccomb = new ZoFpccomb;
    if (!s.libraries)
        s.libraries = makeService<ZoLibraries>();
    if (!s.memberUser)
        s.memberUser = new ZoMemberUser;
}

void ZoHostRuntime::removeAccountSdk()
{
    destroyQObject(take(services().accountSdk));
}
void ZoHostRuntime::removeDomainMgr()
{
    destroyQObject(take(services().domainMgr));
}
void ZoHostRuntime::removeDcInfo()
{
    destroyQObject(take(services().dcInfo));
}
void ZoHostRuntime::removeSession()
{
    destroyQObject(take(services().session));
}
void ZoHostRuntime::removeFpccomb()
{
    delete take(services().fpccomb);
}
void ZoHostRuntime::removeLibraries()
{
    destroyQObject(take(services().libraries));
}
void ZoHostRuntime::removeMemberUser()
{
    delete take(services().memberUser);
}

void ZoHostRuntime::removeAllServices()
{
    removeAccountSdk();
    removeDomainMgr();
    removeDcInfo();
    removeSession();
    removeFpccomb();
    removeLibraries();
    removeMemberUser();
}

ZoAccountSdkProxy* ZoHostRuntime::accountSdk()
{
    return get(services().accountSdk);
}
ZoDomainMgr* ZoHostRuntime::domainMgr()
{
    return get(services().domainMgr);
}
ZoDcInfoC* ZoHostRuntime::dcInfo()
{
    return get(services().dcInfo);
}
ZoSession* ZoHostRuntime::session()
{
    return get(services().session);
}
ZoFpccomb* ZoHostRuntime::fpccomb()
{
    return get(services().fpccomb);
}
ZoLibraries* ZoHostRuntime::libraries()
{
    return get(services().libraries);
}
ZoMemberUser* ZoHostRuntime::memberUser()
{
    return get(services().memberUser);
}

bool ZoHostRuntime::setPluginRoot(const QString& absoluteDir)
{
    if (!absoluteDir.isEmpty() && !QDir::isAbsolutePath(absoluteDir))
        return false;
    std::lock_guard<std::mutex> lock(services().mutex);
    services().pluginRoot = absoluteDir.isEmpty() ? QString() : QDir::cleanPath(absoluteDir);
    return true;
}

QString ZoHostRuntime::pluginRoot()
{
    std::lock_guard<std::mutex> lock(services().mutex);
    return services().pluginRoot;
}

void ZoHostRuntime::startLogCapture()
{
    ZoHostCapture::setLogCapture(true);
}
QStringList ZoHostRuntime::capturedLogLines()
{
    return ZoHostCapture::logLines();
}
void ZoHostRuntime::clearCapturedLogLines()
{
    ZoHostCapture::clearLogLines();
}
void ZoHostRuntime::stopLogCapture()
{
    ZoHostCapture::setLogCapture(false);
}

void ZoHostRuntime::startEventCapture()
{
    ZoHostCapture::setEventCapture(true);
}
QList<ZoCapturedEvent> ZoHostRuntime::capturedEvents()
{
    return ZoHostCapture::events();
}
void ZoHostRuntime::clearCapturedEvents()
{
    ZoHostCapture::clearEvents();
}
void ZoHostRuntime::stopEventCapture()
{
    ZoHostCapture::setEventCapture(false);
}
