#include "api/zoaichatclient.h"

#include "api/callbacktothread.h"
#include "api/sharedengine.h"
#include "api/zoaideliverytarget.h"
#include "common/zoailog.h"

#include <QtCore/QCoreApplication>

namespace {
using ResultCallback = std::function<bool(QJsonValue, bool)>;
} // namespace

ZoAiChatClient::ZoAiChatClient(QObject* parent)
    : QObject(parent)
    , deliveryTarget(ZoAiDeliveryTarget::create())
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClient::ZoAiChatClient no application object"));
        return;
    }
    // Obtains the engine on the application thread; direct when this is that thread, so a client
    // made there holds the engine before CreateChatClient() returns.
    QMetaObject::invokeMethod(
        app,
        [target = deliveryTarget]() {
            if (target->isAlive() && !target->hasEngine())
                target->adoptEngine(sharedEngine());
        },
        Qt::AutoConnection);
}

ZoAiChatClient::~ZoAiChatClient()
{
    // From here on no delivery runs for this client; the engine reference is released here and
    // the engine, if this was its last holder, is destroyed on the application thread.
    deliveryTarget->close();
}

void ZoAiChatClient::request(const char* eventType, const char* action, const QJsonValue& params,
    const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback)
{
    if (!callback) {
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChatClient::request empty callback, request dropped"));
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        ZOAI_LOG_WARNING(
            QStringLiteral("ZoAiChatClient::request no application object, request dropped"));
        return;
    }
    ResultCallback wrapper = callbackToThread(deliveryTarget, std::move(callback));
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
