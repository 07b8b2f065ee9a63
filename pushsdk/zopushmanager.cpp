#include "zopushmanager.h"

#include "host/cloudnotify/metatypes.h"
#include "host/zoxlogger.h"
#include "zopushchannel.h"
#include "zopushconnection.h"
#include "zopushpayloadheader.h"
#include "zopushstatus.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QThread>

namespace {

const QString kCategory = QStringLiteral("ZoAiPushSdk");
constexpr int kKindRequestEnvelope = 30;
// Ids whose answers never finished are forgotten oldest first beyond this many.
constexpr std::size_t kMaxPending = 100000;

QBasicMutex instanceMutex;
ZoPushManager* liveInstance = nullptr; // guarded by instanceMutex; cleared by release()

// A final failing answer for requestId, in the form the gateway's own refusals take.
ai_notify::protocol::MessageItem failingAnswer(
    const std::string& requestId, const char* status, int code, const QString& msg)
{
    ai_notify::protocol::MessageItem item;
    item.header["request_id"] = requestId;
    item.header["status"] = status;
    item.header["response_finished"] = "true";
    item.body = QJsonDocument(
        QJsonObject { { QStringLiteral("code"), code }, { QStringLiteral("msg"), msg } })
                    .toJson(QJsonDocument::Compact);
    return item;
}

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
    , connection(new ZoPushConnection(this))
{
    connect(connection, &ZoPushConnection::statusChanged, this, &ZoPushManager::sigStatusChanged);
    connect(connection, &ZoPushConnection::usageEvent, this, &ZoPushManager::sigReportDcData);
    connect(connection, &ZoPushConnection::connectionError, this,
        [this](const ai_notify::protocol::ErrorInfo& error) { emit sigError(error); });
    connect(connection, &ZoPushConnection::dataResponse, this, &ZoPushManager::onDataResponse);
    connect(connection, &ZoPushConnection::pushMessage, this, &ZoPushManager::onPushMessage);
    connect(connection, &ZoPushConnection::requestRefused, this, &ZoPushManager::onRequestRefused);
    connect(connection, &ZoPushConnection::connectionLost, this, &ZoPushManager::onConnectionLost);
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
    return released ? 0 : 1;
}

bool ZoPushManager::connectSignal(
    const char* signal, const QObject* receiver, const char* member, int type)
{
    if (!signal || !receiver || !member || released)
        return false;
    ai_notify::protocol::registerMetaTypes();
    return static_cast<bool>(
        QObject::connect(this, signal, receiver, member, Qt::ConnectionType(type)));
}

void ZoPushManager::reserved()
{ }

void ZoPushManager::registerAuth(const AuthInfo* info)
{
    if (released || !onOwnThread("registerAuth"))
        return;
    if (!info) {
        connection->start(AuthInfo {});
        return;
    }
    const AuthInfo copy = *info;
    connection->start(copy);
}

void ZoPushManager::unregisterAuth()
{
    if (released || !onOwnThread("unregisterAuth"))
        return;
    connection->stop();
}

CloudNotifyChannel* ZoPushManager::createChannel(const int& businessId)
{
    if (released || !onOwnThread("createChannel"))
        return nullptr;
    auto* channel = new ZoPushChannel(businessId, this);
    channels.append(channel);
    return channel;
}

void ZoPushManager::releaseChannel(CloudNotifyChannel* channel)
{
    if (!channel || !onOwnThread("releaseChannel"))
        return;
    for (int i = 0; i < channels.size(); ++i) {
        ZoPushChannel* ours = channels.at(i);
        if (static_cast<CloudNotifyChannel*>(ours) != channel)
            continue;
        channels.removeAt(i);
        ours->retire();
        ours->deleteLater();
        return;
    }
    ZoxLogger::writeWarning(
        kCategory, QStringLiteral("ZoPushManager::releaseChannel unknown channel"));
}

int ZoPushManager::status()
{
    return connection->status();
}

void ZoPushManager::release()
{
    if (released || !onOwnThread("release"))
        return;
    released = true;
    {
        QMutexLocker lock(&instanceMutex);
        if (liveInstance == this)
            liveInstance = nullptr;
    }
    // No more calls into any receiver: channels and the manager's own signals are cut off
    // before the connection closes, so its last status change reaches nobody.
    for (ZoPushChannel* channel : qAsConst(channels)) {
        channel->retire();
        channel->deleteLater();
    }
    channels.clear();
    pendingAnswers.clear();
    disconnect(this, &ZoPushManager::sigStatusChanged, nullptr, nullptr);
    disconnect(this, &ZoPushManager::sigReportDcData, nullptr, nullptr);
    disconnect(this, &ZoPushManager::sigError, nullptr, nullptr);
    connection->stop();
    // destroyed() still reaches whoever listens for it when the event loop deletes us.
    deleteLater();
    // Released where no event loop runs (the application object's post routines at exit):
    // nothing would ever run that deletion, and the manager, its connection and every reply in
    // flight would be left behind. Run it now; the channels are children and go with it.
    if (QThread::currentThread()->loopLevel() == 0)
        QCoreApplication::sendPostedEvents(this, QEvent::DeferredDelete);
}

quint64 ZoPushManager::sendFromChannel(
    ZoPushChannel* channel, int kind, const QByteArray& payload, int flags)
{
    if (released || kind != kKindRequestEnvelope)
        return 0;
    std::string requestId = ZoPushPayloadHeader::requestId(payload);
    const quint64 id = nextId++;
    const ZoPushConnection::SendResult result
        = connection->sendData(id, kind, channel->businessId(), payload, flags);
    if (result == ZoPushConnection::SendResult::Sent) {
        pendingAnswers.emplace(id, Pending { channel, std::move(requestId) });
        if (pendingAnswers.size() > kMaxPending)
            pendingAnswers.erase(pendingAnswers.begin());
        return id;
    }
    // Nothing went out. A request we can address gets its answer from us, at once, so that its
    // caller does not wait for an answer that cannot come; one we cannot address is refused.
    if (requestId.empty())
        return 0;
    const bool tooLarge = result == ZoPushConnection::SendResult::TooLarge;
    const int code = tooLarge ? ZoPushAnswerCode::FrameTooLarge : ZoPushAnswerCode::NotConnected;
    const QString msg = tooLarge
        ? QStringLiteral("payload too large for the push connection: %1 bytes, limit %2")
              .arg(payload.size())
              .arg(connection->maxFrameBytes())
        : QStringLiteral("push connection not established");
    ZoxLogger::writeWarning(kCategory,
        QStringLiteral("ZoPushManager::sendFromChannel not sent send_id: [") + QString::number(id)
            + QStringLiteral("] request_id: [") + QString::fromStdString(requestId)
            + QStringLiteral("] code: [") + QString::number(code) + QStringLiteral("]"));
    answerLater({ OwnAnswer {
        channel, id, failingAnswer(requestId, tooLarge ? "413" : "503", code, msg) } });
    return id;
}

void ZoPushManager::onConnectionLost()
{
    // The gateway answers nothing of the old connection any more: every send still waiting for
    // its last answer gets a failing one from us.
    std::map<quint64, Pending> lost;
    lost.swap(pendingAnswers);
    std::vector<OwnAnswer> answers;
    for (auto& [id, pending] : lost) {
        if (!pending.channel || pending.requestId.empty())
            continue;
        answers.push_back(OwnAnswer { pending.channel, id,
            failingAnswer(pending.requestId, "503", ZoPushAnswerCode::ConnectionLost,
                QStringLiteral("push connection lost before the answer was complete")) });
    }
    if (!answers.empty())
        answerLater(std::move(answers));
}

void ZoPushManager::answerLater(std::vector<OwnAnswer> answers)
{
    QMetaObject::invokeMethod(
        this,
        [this, answers = std::move(answers)] {
            for (const OwnAnswer& answer : answers) {
                // A receiver may release its channel, or the whole manager, while we deliver.
                if (released)
                    return;
                if (answer.channel && channels.contains(answer.channel.data()))
                    emit answer.channel->sigDataResp(answer.id, answer.item);
            }
        },
        Qt::QueuedConnection);
}

void ZoPushManager::onDataResponse(
    quint64 id, const ai_notify::protocol::MessageItem& item, bool last)
{
    auto it = pendingAnswers.find(id);
    if (it == pendingAnswers.end())
        return; // its channel was released, or the gateway answered an id we never sent
    QPointer<ZoPushChannel> channel = it->second.channel;
    if (last || !channel)
        pendingAnswers.erase(it);
    if (channel)
        emit channel->sigDataResp(id, item);
}

void ZoPushManager::onPushMessage(int businessId, const ai_notify::protocol::MessageItem& item)
{
    // Receivers may release channels while we deliver, so walk a guarded copy.
    QList<QPointer<ZoPushChannel>> targets;
    for (ZoPushChannel* channel : qAsConst(channels)) {
        if (businessId == 0 || channel->businessId() == businessId)
            targets.append(channel);
    }
    for (const QPointer<ZoPushChannel>& channel : qAsConst(targets)) {
        if (channel && channels.contains(channel.data()))
            emit channel->sigMessageReceived(item);
    }
}

void ZoPushManager::onRequestRefused(quint64 id, const ai_notify::protocol::ErrorInfo& error)
{
    auto it = pendingAnswers.find(id);
    if (it == pendingAnswers.end())
        return;
    const Pending pending = it->second;
    pendingAnswers.erase(it);
    if (!pending.channel)
        return;
    emit pending.channel->sigError(error);
    // The gateway will not answer this frame: its request gets the refusal as its answer too.
    if (!pending.requestId.empty())
        answerLater({ OwnAnswer { pending.channel, id,
            failingAnswer(pending.requestId, "400", error.code, error.message) } });
}
