#include "zopushmanager.h"

#include "host/cloudnotify/metatypes.h"
#include "host/zoxlogger.h"
#include "zopushchannel.h"
#include "zopushconnection.h"
#include "zopushstatus.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMutex>
#include <QtCore/QThread>

namespace {

const QString kCategory = QStringLiteral("ZoAiPushSdk");
constexpr int kKindRequestEnvelope = 30;
// Ids whose answers never finished are forgotten oldest first beyond this many.
constexpr std::size_t kMaxPending = 100000;

QBasicMutex instanceMutex;
ZoPushManager* liveInstance = nullptr; // guarded by instanceMutex; cleared by release()

} // namespace

ZoPushManager* ZoPushManager::instance()
{
    QMutexLocker lock(&instanceMutex);
    if (liveInstance)
        return liveInstance;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    ai_notify::protocol::registerMetaTypes();
    auto* manager = new ZoPushManager(nullptr);
    if (manager->thread() != app->thread())
        manager->moveToThread(app->thread());
    manager->setParent(app);
    liveInstance = manager;
    return manager;
}

ZoPushManager::ZoPushManager(QObject* parent)
    : QObject(parent)
    , connection_(new ZoPushConnection(this))
{
    connect(connection_, &ZoPushConnection::statusChanged, this, &ZoPushManager::sigStatusChanged);
    connect(connection_, &ZoPushConnection::usageEvent, this, &ZoPushManager::sigReportDcData);
    connect(connection_, &ZoPushConnection::connectionError, this,
        [this](const ai_notify::protocol::ErrorInfo& error) { emit sigError(error); });
    connect(connection_, &ZoPushConnection::dataResponse, this, &ZoPushManager::onDataResponse);
    connect(connection_, &ZoPushConnection::pushMessage, this, &ZoPushManager::onPushMessage);
    connect(connection_, &ZoPushConnection::requestRefused, this, &ZoPushManager::onRequestRefused);
    connect(connection_, &ZoPushConnection::connectionLost, this, [this] { pending_.clear(); });
}

ZoPushManager::~ZoPushManager()
{
    QMutexLocker lock(&instanceMutex);
    if (liveInstance == this)
        liveInstance = nullptr;
}

bool ZoPushManager::onOwnThread(const char* what) const
{
    if (QThread::currentThread() == thread())
        return true;
    ZoxLogger::writeWarning(kCategory,
        QStringLiteral("ZoPushManager::") + QLatin1String(what)
            + QStringLiteral(" called off the application thread, ignored"));
    return false;
}

int ZoPushManager::init()
{
    ai_notify::protocol::registerMetaTypes();
    return released_ ? 0 : 1;
}

bool ZoPushManager::connectSignal(
    const char* signal, const QObject* receiver, const char* member, int type)
{
    if (!signal || !receiver || !member || released_)
        return false;
    ai_notify::protocol::registerMetaTypes();
    return static_cast<bool>(
        QObject::connect(this, signal, receiver, member, Qt::ConnectionType(type)));
}

void ZoPushManager::reserved()
{ }

void ZoPushManager::registerAuth(const AuthInfo* info)
{
    if (released_ || !onOwnThread("registerAuth"))
        return;
    if (!info) {
        connection_->start(AuthInfo {});
        return;
    }
    const AuthInfo copy = *info;
    connection_->start(copy);
}

void ZoPushManager::unregisterAuth()
{
    if (released_ || !onOwnThread("unregisterAuth"))
        return;
    connection_->stop();
}

CloudNotifyChannel* ZoPushManager::createChannel(const int& businessId)
{
    if (released_ || !onOwnThread("createChannel"))
        return nullptr;
    auto* channel = new ZoPushChannel(businessId, this);
    channels_.append(channel);
    return channel;
}

void ZoPushManager::releaseChannel(CloudNotifyChannel* channel)
{
    if (!channel || !onOwnThread("releaseChannel"))
        return;
    for (int i = 0; i < channels_.size(); ++i) {
        ZoPushChannel* ours = channels_.at(i);
        if (static_cast<CloudNotifyChannel*>(ours) != channel)
            continue;
        channels_.removeAt(i);
        ours->retire();
        ours->deleteLater();
        return;
    }
    ZoxLogger::writeWarning(
        kCategory, QStringLiteral("ZoPushManager::releaseChannel unknown channel"));
}

int ZoPushManager::status()
{
    return connection_->status();
}

void ZoPushManager::release()
{
    if (released_ || !onOwnThread("release"))
        return;
    released_ = true;
    {
        QMutexLocker lock(&instanceMutex);
        if (liveInstance == this)
            liveInstance = nullptr;
    }
    // No more calls into any receiver: channels and the manager's own signals are cut off
    // before the connection closes, so its last status change reaches nobody.
    for (ZoPushChannel* channel : qAsConst(channels_)) {
        channel->retire();
        channel->deleteLater();
    }
    channels_.clear();
    pending_.clear();
    disconnect(this, &ZoPushManager::sigStatusChanged, nullptr, nullptr);
    disconnect(this, &ZoPushManager::sigReportDcData, nullptr, nullptr);
    disconnect(this, &ZoPushManager::sigError, nullptr, nullptr);
    connection_->stop();
    // destroyed() still reaches whoever listens for it when the event loop deletes us.
    deleteLater();
}

quint64 ZoPushManager::sendFromChannel(
    ZoPushChannel* channel, int kind, const QByteArray& payload, int flags)
{
    if (released_ || kind != kKindRequestEnvelope
        || connection_->status() != ZoPushStatus::Connected)
        return 0;
    const quint64 id = nextId_++;
    if (!connection_->sendData(id, kind, channel->businessId(), payload, flags))
        return 0;
    pending_.emplace(id, channel);
    if (pending_.size() > kMaxPending)
        pending_.erase(pending_.begin());
    return id;
}

void ZoPushManager::onDataResponse(
    quint64 id, const ai_notify::protocol::MessageItem& item, bool last)
{
    auto it = pending_.find(id);
    if (it == pending_.end())
        return; // its channel was released, or the gateway answered an id we never sent
    QPointer<ZoPushChannel> channel = it->second;
    if (last || !channel)
        pending_.erase(it);
    if (channel)
        emit channel->sigDataResp(id, item);
}

void ZoPushManager::onPushMessage(int businessId, const ai_notify::protocol::MessageItem& item)
{
    // Receivers may release channels while we deliver, so walk a guarded copy.
    QList<QPointer<ZoPushChannel>> targets;
    for (ZoPushChannel* channel : qAsConst(channels_)) {
        if (businessId == 0 || channel->businessId() == businessId)
            targets.append(channel);
    }
    for (const QPointer<ZoPushChannel>& channel : qAsConst(targets)) {
        if (channel && channels_.contains(channel.data()))
            emit channel->sigMessageReceived(item);
    }
}

void ZoPushManager::onRequestRefused(quint64 id, const ai_notify::protocol::ErrorInfo& error)
{
    auto it = pending_.find(id);
    if (it == pending_.end())
        return;
    QPointer<ZoPushChannel> channel = it->second;
    pending_.erase(it);
    if (channel)
        emit channel->sigError(error);
}
