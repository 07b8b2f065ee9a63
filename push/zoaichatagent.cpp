#include "push/zoaichatagent.h"

#include "common/zoailog.h"
#include "env/zoaichatutils.h"
#include "host/cloudnotify/cloudnotifychannel.h"
#include "host/iaccount.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zocoreapplication.h"
#include "host/zosession.h"
#include "push/zoaipayload.h"
#include "push/zoaipushbizsdk.h"
#include "push/zoaipushsdkproxy.h"

#include <exception>

namespace {

constexpr int kBusinessId = 8300;
constexpr int kEnvelopeKind = 30;

ZoAccountSdkProxy* accountSdk()
{
    return ZoCoreApplication::getAccountSDK();
}

void restartIdleTimer()
{
    if (ZoAiPushBizSdk* biz = ZoAiPushBizSdk::instance())
        biz->restartIdleTimer();
}

} // namespace

ZoAiChatAgent::ZoAiChatAgent(ZoAiPushBizSdk* parent)
    : ZoAiPushAgent(parent)
{
    // The proxy is read once, here. With a null parent it stays null, so attach() fails, status()
    // gives 0 and prepare() forwards no signals.
    bizSdk = parent;
    proxy = parent ? parent->sdkProxy() : nullptr;
}

ZoAiChatAgent::~ZoAiChatAgent() = default;

void ZoAiChatAgent::detach()
{
    if (!proxy || !channel)
        return;
    // Disconnecting needs the channel, so it comes before the release. The null pointer afterwards
    // makes sendPayload() return 0 and lets a later attach() take a new channel.
    channel->disconnectReceiver(this, nullptr);
    proxy->releaseChannel(channel);
    channel = nullptr;
}

bool ZoAiChatAgent::attach(int)
{
    // An existing channel is kept: its signals are already connected, and a second set of
    // connections would deliver each answer twice.
    if (channel)
        return true;
    if (!proxy)
        return false;
    channel = proxy->createChannel(kBusinessId);
    if (!channel)
        return false;

    // The channel knows us only as a QObject: connect by signature texts, type 0 (automatic), so
    // answers emitted on an SDK thread are queued to ours.
    const bool connected
        = channel->connectSignal("2sigDataResp(quint64, const ai_notify::protocol::MessageItem&)",
              this, "1onDataResponsed(quint64, const ai_notify::protocol::MessageItem&)", 0)
        && channel->connectSignal("2sigMessageReceived( const ai_notify::protocol::MessageItem&)",
            this, "1onMessageReceived( const ai_notify::protocol::MessageItem&)", 0)
        && channel->connectSignal("2sigError(ai_notify::protocol::ErrorInfo)", this,
            "1onConnectionError( ai_notify::protocol::ErrorInfo)", 0);
    // The chain stops at the first connection that fails, so one or two may already stand.
    // detach() removes them and clears the channel, so the next attach() starts afresh.
    if (!connected) {
        detach();
        return false;
    }
    return true;
}

bool ZoAiChatAgent::isEnabled()
{
    return true;
}

void ZoAiChatAgent::prepare()
{
    if (!isIntranetMode()) {
        if (ZoAccountSdkProxy* sdk = accountSdk()) {
            // Unique: prepare() runs on every request while the connection is down.
            connect(sdk, SIGNAL(currentAccountChanged()), this, SLOT(onUserChanged()),
                Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
            // The signal reports only later changes and the flag starts as false; without this
            // direct call an already signed-in user could not send.
            onUserChanged();
        }
    } else {
        // No signal is connected in this mode, so a changed sign-in state is noticed only at the
        // next prepare().
        if (ZoSession* session = ZoCoreApplication::currentSession())
            loggedIn = session->isLoggedIn();
    }

    if (proxy) {
        connect(proxy, &ZoAiPushSdkProxy::sigSdkLoad, this, &ZoAiChatAgent::sigSdkLoad,
            Qt::UniqueConnection);
        connect(proxy, &ZoAiPushSdkProxy::sigStatusChanged, this, &ZoAiChatAgent::sigStatusChanged,
            Qt::UniqueConnection);
        connect(proxy, &ZoAiPushSdkProxy::sigError, this, &ZoAiChatAgent::sigError,
            Qt::UniqueConnection);
    }
}

int ZoAiChatAgent::status() const
{
    return proxy ? proxy->status() : 0;
}

quint64 ZoAiChatAgent::sendPayload(
    const ZoAiChat::RequestInfo& envelope, qint64* size, bool* handedOver)
{
    if (handedOver)
        *handedOver = false;
    if (!loggedIn || !channel)
        return 0;

    cloudnotify::proto::clouddisk::EventPayload payload;
    payload.header = envelope.header;
    payload.event_data.assign(
        envelope.body.constData(), static_cast<std::size_t>(envelope.body.size()));
    QByteArray bytes;
    try {
        bytes = serializePayload(payload);
    } catch (const std::exception& e) {
        // Only memory exhaustion gets here; nothing went out, and the engine ends the request.
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatAgent::sendPayload serialize failure: [")
            + QString::fromUtf8(e.what()) + QStringLiteral("]"));
        return 0;
    }

    if (size)
        *size = bytes.size();
    restartIdleTimer();
    if (handedOver)
        *handedOver = true;
    return channel->send(kEnvelopeKind, bytes, 0);
}

void ZoAiChatAgent::onDataResponsed(quint64 id, const ai_notify::protocol::MessageItem& item)
{
    restartIdleTimer();
    emit sigRespond(id, item);
}

void ZoAiChatAgent::onMessageReceived(const ai_notify::protocol::MessageItem& item)
{
    restartIdleTimer();
    emit sigMessage(item);
}

void ZoAiChatAgent::onConnectionError(const ai_notify::protocol::ErrorInfo& info)
{
    // Channel errors are the SDK's own business; the manager reports what matters to us.
    Q_UNUSED(info);
}

void ZoAiChatAgent::onUserChanged()
{
    // Without the SDK the flag keeps its last value; with the SDK but no account it becomes false.
    ZoAccountSdkProxy* sdk = accountSdk();
    if (!sdk)
        return;
    IAccount* account = sdk->getAccount(QString());
    loggedIn = account && account->isLoggedIn();
}

ZoAiChatAgent* agentInstance()
{
    // Application thread only, like everything that asks for it.
    static QPointer<ZoAiChatAgent> agent;
    // The QPointer is null both before creation and after the agent's destruction; this flag tells
    // the two apart, so a destroyed agent is not made again.
    static bool made = false;
    if (!made) {
        ZoAiPushBizSdk* biz = ZoAiPushBizSdk::instance();
        if (!biz)
            return nullptr;
        // Set only once the parent exists, so a call that came too early can be repeated.
        made = true;
        agent = new ZoAiChatAgent(biz);
    }
    return agent;
}
