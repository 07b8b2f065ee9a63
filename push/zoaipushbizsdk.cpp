#include "push/zoaipushbizsdk.h"

#include "api/sharedengine.h"
#include "common/zoailog.h"
#include "engine/zoaichatclientimpl.h"
#include "env/cloudconfigcount.h"
#include "env/zoaichatutils.h"
#include "host/iaccount.h"
#include "host/userinfo.h"
#include "host/vmocollect.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocmc.h"
#include "host/zocoreapplication.h"
#include "host/zodeployment.h"
#include "host/zodomainmgr.h"
#include "host/zomemberuser.h"
#include "host/zoplatform.h"
#include "host/zortinfo.h"
#include "host/zosession.h"
#include "host/zoxuseragentutil.h"
#include "push/zoaipushsdkproxy.h"

#include <QtCore/QCoreApplication>
#include <QtNetwork/QHostInfo>
#include <atomic>
#include <climits>
#include <mutex>

namespace {

std::atomic<ZoAiPushBizSdk*> g_instance { nullptr };
std::atomic<bool> g_gone { false };

void deleteInstance()
{
    g_gone = true;
    delete g_instance.exchange(nullptr);
}

const QString kPelwork = QStringLiteral("pelwork");
constexpr int kConnectedStatus = 5;

ZoAccountSdkProxy* accountSdk()
{
    return ZoCoreApplication::getAccountSDK();
}

QString base64Of(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString collectDetail()
{
    ZoSysString detail = nullptr;
    if (_vmo_GetCollectDetail(6, &detail) != 0)
        return QString();
    QString text = ZoSysStringToQString(detail);
    ZoSysFreeString(detail);
    return text;
}

QString deviceName()
{
    QString host = QHostInfo::localHostName();
    if (!host.isEmpty())
        return host;
    if (isIntranetMode()) {
        if (ZoSession* session = ZoCoreApplication::currentSession()) {
            UserInfo info;
            session->fillUserInfo(info);
            return info.userName;
        }
        return QString();
    }
    if (ZoAccountSdkProxy* sdk = accountSdk()) {
        if (IAccount* account = sdk->getAccount(QString()))
            return account->userProfile().fallbackText;
    }
    return QString();
}

} // namespace

ZoAiPushBizSdk* ZoAiPushBizSdk::instance()
{
    if (g_gone)
        return nullptr;
    if (ZoAiPushBizSdk* existing = g_instance.load())
        return existing;
    // Made once, and only once there is an application object to live in: a call before that
    // must not use up the one chance to make it.
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (!g_instance && !g_gone && QCoreApplication::instance()) {
        g_instance = new ZoAiPushBizSdk(nullptr);
        // Deleted while the application object is being destroyed, on its thread, so that the
        // registration and the push SDK are given back while Qt is still fully alive.
        qAddPostRoutine(deleteInstance);
        // Where the application's event loop ends first, already then: the push SDK's network
        // threads call into the application object, so they must be over before that object's
        // destruction begins, and only there do the deferred deletions that end them still run.
        QObject::connect(
            QCoreApplication::instance(), &QCoreApplication::aboutToQuit, deleteInstance);
    }
    return g_gone ? nullptr : g_instance.load();
}

ZoAiPushBizSdk::ZoAiPushBizSdk(QObject* parent)
    : QObject(parent)
{
    ZOAI_LOG_INFO_IN(kPelwork, QStringLiteral("ZoAiPushBizSdkInstance ctor"));
    if (ZoAccountSdkProxy* sdk = accountSdk())
        connect(sdk, SIGNAL(currentAccountChanged()), this, SLOT(onUserChanged()),
            Qt::QueuedConnection);
    ZOAI_LOG_INFO_IN(kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::init"));

    proxy = new ZoAiPushSdkProxy();
    connect(proxy, &ZoAiPushSdkProxy::sigStatusChanged, this, &ZoAiPushBizSdk::onSdkStatusChanged);
    connect(proxy, &ZoAiPushSdkProxy::sigReportDcData, this, &ZoAiPushBizSdk::onReportDcData);

    idleTimer.setSingleShot(true);
    connect(
        &idleTimer, &QTimer::timeout, this, &ZoAiPushBizSdk::unregisterPush, Qt::DirectConnection);
}

ZoAiPushBizSdk::~ZoAiPushBizSdk()
{
    ZOAI_LOG_INFO_IN(kPelwork, QStringLiteral("ZoAiPushBizSdkInstance dtor"));
    idleTimer.stop();
    if (proxy) {
        // Nobody may hear of the status that unregistering reports: the agent and the engine
        // behind it would start registering again while we go away.
        QObject::disconnect(proxy, nullptr, nullptr, nullptr);
        if (registered)
            proxy->unregisterAuth();
        proxy->releaseManager();
        delete proxy;
        proxy = nullptr;
    }
}

ZoAiPushSdkProxy* ZoAiPushBizSdk::sdkProxy()
{
    return proxy;
}

void ZoAiPushBizSdk::registerPush()
{
    if (!zort::zocmc::boolValue(
            QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), nullptr))
        return;
    if (registered && proxy) {
        const int status = proxy->status();
        if (status != 0 && status != 1) {
            registerRequested = true;
            return;
        }
    }

    lastUserId = currentUserId();
    const QString sid = currentSessionId();
    if (sid.isEmpty()) {
        // sid is empty here, so the line never carries a session id.
        ZOAI_LOG_INFO_IN(kPelwork,
            QStringLiteral("ZoAiPushBizSdkInstance::tryRegisterPush failed userSid: %1").arg(sid));
        registerRequested = true;
        return;
    }

    ZOAI_LOG_INFO_IN(kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::registerPush"));
    if (proxy) {
        proxy->unregisterAuth();
        const AuthInfo* info = _authInfo();
        proxy->registerAuth(info);
        registered = true;
    } else {
        ZOAI_LOG_INFO_IN(
            kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::registerPush null sdkProxy"));
    }
    ZOAI_LOG_INFO_IN(kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::tryRegisterPush"));
    registerRequested = true;
}

void ZoAiPushBizSdk::unregisterPush()
{
    ZOAI_LOG_INFO_IN(kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::unregisterPush"));
    if (proxy) {
        proxy->unregisterAuth();
        registered = false;
    } else {
        ZOAI_LOG_INFO_IN(
            kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::unregisterPush null sdkProxy"));
    }
}

const AuthInfo* ZoAiPushBizSdk::_authInfo()
{
    // The first answer holds for the process.
    static const bool loginTest = isCopilotLoginBTest();

    QString domain;
    if (loginTest) {
        domain = ZoDeployment::testLoginEndpoint();
    } else {
        if (ZoDomainMgr* domains = ZoCoreApplication::getDomainMgr())
            domain = domains->getDomainUrl(QStringLiteral("aichatserver"));
    }
    if (domain.isEmpty()) {
        ZOAI_LOG_INFO(QStringLiteral("ZoAiPushBizSdkInstance::_authInfo cannot get domain"));
        return &authInfo;
    }

    authInfo.sid = currentSessionId();
    authInfo.collectDetail = collectDetail();
    authInfo.clientVersion = zort::info::version();
    authInfo.distribChannel = zort::product::distribNumber();
    authInfo.userId = currentUserId();
    ZoMemberUser* member = ZoMemberUser::instance();
    authInfo.userType = member ? QString::number(member->getUserType(true)) : QString();
    authInfo.hdid2 = base64Of(ZoxUserAgentUtil::getHDID2());
    authInfo.deviceName = base64Of(deviceName());
    authInfo.deviceId = base64Of(deviceId());
    authInfo.connectorUrl = domain + QStringLiteral("/api/v2/connectors");
    authInfo.authFlag = 1;
    const QSharedPointer<IZoAiChatClient> shared = sharedEngine();
    const auto* engineImpl = dynamic_cast<const ZoAiChatClientImpl*>(shared.data());
    authInfo.component = engineImpl ? engineImpl->currentComponent() : QString();

    ZOAI_LOG_INFO(QStringLiteral("ZoAiPushBizSdkInstance::_authInfo domain: [")
        + authInfo.connectorUrl + QStringLiteral("]"));
    return &authInfo;
}

void ZoAiPushBizSdk::restartIdleTimer()
{
    startIdleTimer();
}

int ZoAiPushBizSdk::closeConnectionTimeout(int fallback)
{
    // A negative value would drop the registration at once; beyond the largest interval a timer
    // holds, the value means "very long".
    return cloudConfigCount(
        getCombData(), QStringLiteral("close_connection_timeout"), INT_MAX / 60000, fallback);
}

void ZoAiPushBizSdk::onUserChanged()
{
    const QString uid = currentUserId();
    ZOAI_LOG_INFO_IN(
        kPelwork, QStringLiteral("ZoAiPushBizSdkInstance::onUserChanged() userId: %1").arg(uid));
    if (uid != lastUserId) {
        unregisterPush();
        if (registerRequested)
            registerPush();
    }
}

void ZoAiPushBizSdk::onSdkStatusChanged(int status)
{
    if (status != lastStatus) {
        lastStatus = status;
        if (status == kConnectedStatus)
            startIdleTimer();
    }
    emit sigStatusChanged(status);
}

void ZoAiPushBizSdk::startIdleTimer()
{
    // A configured value far out of range must neither overflow nor turn negative.
    const qint64 ms = qint64(closeConnectionTimeout(60)) * 60000;
    idleTimer.start(int(qBound<qint64>(0, ms, INT_MAX)));
}
