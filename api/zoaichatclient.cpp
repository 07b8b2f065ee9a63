#include "api/zoaichatclient.h"

#include "api/sharedengine.h"
#include "api/zoaideliverytarget.h"
#include "host/zoxlogger.h"

#include <QtCore/QCoreApplication>

#include <atomic>

namespace {

const QString kCategory = QStringLiteral("ZoAiChatClient");

using ResultCallback = std::function<bool(QJsonValue, bool)>;

// The function the engine calls in place of the caller's callback, on the application thread.
// It never calls the caller itself: it hands each result to the home thread, where the decision
// whether the client still exists and whether the request was dismissed is made just before the
// call, so neither can change between the check and the call.
ResultCallback callbackToThread(std::shared_ptr<ZoAiDeliveryTarget> target, ResultCallback callback)
{
    auto shared = std::make_shared<ResultCallback>(std::move(callback));
    // Shared (not weak) with every queued delivery: results already queued when the caller
    // dismissed the request must still see the flag after the engine has dropped this wrapper.
    auto dismissed = std::make_shared<std::atomic<bool>>(false);

    return [target = std::move(target), shared, dismissed](QJsonValue result, bool finished) -> bool {
        if (!target->isAlive()) {
            ZoxLogger::writeInfo(kCategory, QString::fromUtf8(Q_FUNC_INFO) + QStringLiteral(" discard, obj is destroy"));
            return true;
        }
        if (dismissed->load(std::memory_order_acquire)) {
            ZoxLogger::writeInfo(kCategory, QString::fromUtf8(Q_FUNC_INFO) + QStringLiteral(" discard, already dismissed by user"));
            return true;
        }
        ZoAiDeliveryTarget* context = target.get();
        QMetaObject::invokeMethod(
            context,
            [target, shared, dismissed, result = std::move(result), finished]() {
                // Home thread: the facade's destructor runs on this thread too, so once it has
                // cleared the flag no delivery gets past this point.
                if (!target->isAlive() || dismissed->load(std::memory_order_acquire))
                    return;
                const bool stop = (*shared)(result, finished);
                if (stop && !finished)
                    dismissed->store(true, std::memory_order_release);
            },
            Qt::AutoConnection);
        return false;
    };
}

} // namespace

ZoAiChatClient::ZoAiChatClient(QObject* parent)
    : QObject(parent)
    , m_target(ZoAiDeliveryTarget::create())
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        ZoxLogger::writeWarning(kCategory, QStringLiteral("ZoAiChatClient::ZoAiChatClient no application object"));
        return;
    }
    // Obtains the engine on the application thread; direct when this is that thread, so a client
    // made there holds the engine before CreateChatClient() returns.
    QMetaObject::invokeMethod(
        app,
        [target = m_target]() {
            if (target->isAlive() && !target->hasEngine())
                target->adoptEngine(sharedEngine());
        },
        Qt::AutoConnection);
}

ZoAiChatClient::~ZoAiChatClient()
{
    // From here on no delivery runs for this client; the engine reference is released here and
    // the engine, if this was its last holder, is destroyed on the application thread.
    m_target->close();
}

void ZoAiChatClient::request(const char* eventType, const char* action, const QJsonValue& params,
                             const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback)
{
    if (!callback) {
        ZoxLogger::writeWarning(kCategory, QStringLiteral("ZoAiChatClient::request empty callback, request dropped"));
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        ZoxLogger::writeWarning(kCategory, QStringLiteral("ZoAiChatClient::request no application object, request dropped"));
        return;
    }
    ResultCallback wrapper = callbackToThread(m_target, std::move(callback));
    QByteArray eventTypeText = eventType ? QByteArray(eventType) : QByteArray();
    QByteArray actionText = action ? QByteArray(action) : QByteArray();
    QMetaObject::invokeMethod(
        app,
        [wrapper = std::move(wrapper), eventTypeText = std::move(eventTypeText),
         actionText = std::move(actionText), params, data]() mutable {
            if (QSharedPointer<IZoAiChatClient> engine = sharedEngine())
                engine->request(eventTypeText.constData(), actionText.constData(), params, data,
                                std::move(wrapper));
        },
        Qt::AutoConnection);
}
