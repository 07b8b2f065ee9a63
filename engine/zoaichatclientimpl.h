#pragma once

#include <zoaichatclient/IZoAiChatClient.h>

#include <QtCore/QObject>

/// The request engine: one object per process, living on the application thread.
class ZoAiChatClientImpl : public QObject, public IZoAiChatClient
{
    Q_OBJECT
    Q_INTERFACES(IZoAiChatClient)

public:
    explicit ZoAiChatClientImpl(QObject* parent);
    ~ZoAiChatClientImpl() override;

    void request(const char* eventType, const char* action, const QJsonValue& params,
                 const QJsonValue& data, std::function<bool(QJsonValue, bool)> callback) override;
};
