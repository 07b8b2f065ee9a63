#pragma once

#include <QtCore/QObject>
#include <memory>
#include <zoaichatclient/IZoAiChatClient.h>

class ZoAiDeliveryTarget;

/// The client handed out by CreateChatClient(). It does no request work itself: it moves each
/// request to the application thread, where the shared engine lives, and each result back to the
/// thread that created it (its home thread). It lives on its home thread and must be destroyed
/// there.
class ZoAiChatClient : public QObject, public IZoAiChatClient
{
    Q_OBJECT
    Q_INTERFACES(IZoAiChatClient)

public:
    explicit ZoAiChatClient(QObject* parent);
    ~ZoAiChatClient() override;

    void request(const char* eventType, const char* action, const QJsonValue& params,
        const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback) override;

private:
    /// Shared with the application thread; holds this client's engine reference.
    std::shared_ptr<ZoAiDeliveryTarget> deliveryTarget;
};
