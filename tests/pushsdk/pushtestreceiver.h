#pragma once

#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <functional>

/// Stands in for the client's push agent and registration: records every signal of the push
/// SDK that reaches it, with the slot texts the client uses.
class PushTestReceiver : public QObject
{
    Q_OBJECT

public:
    QList<int> statuses;
    QList<QPair<QString, QMap<QString, QString>>> events;
    QList<ai_notify::protocol::ErrorInfo> managerErrors;
    QList<ai_notify::protocol::ErrorInfo> channelErrors;
    QList<QPair<quint64, ai_notify::protocol::MessageItem>> answers;
    QList<ai_notify::protocol::MessageItem> pushes;
    int destroyedCalls = 0;
    int calls = 0; ///< every slot call, whatever it was
    std::function<void()> onAnswer; ///< run inside the answer slot (re-entrant calls)
    std::function<void(int)> onStatus; ///< run inside the status slot

public slots:
    void onStatusChanged(int status)
    {
        ++calls;
        statuses.append(status);
        if (onStatus)
            onStatus(status);
    }
    void onReportDcData(const QString& name, const QMap<QString, QString>& fields)
    {
        ++calls;
        events.append({ name, fields });
    }
    void onManagerError(const ai_notify::protocol::ErrorInfo& error)
    {
        ++calls;
        managerErrors.append(error);
    }
    void onManagerDestroyed()
    {
        ++calls;
        ++destroyedCalls;
    }
    void onDataResponsed(quint64 id, const ai_notify::protocol::MessageItem& item)
    {
        ++calls;
        answers.append({ id, item });
        if (onAnswer)
            onAnswer();
    }
    void onMessageReceived(const ai_notify::protocol::MessageItem& item)
    {
        ++calls;
        pushes.append(item);
    }
    void onConnectionError(const ai_notify::protocol::ErrorInfo& error)
    {
        ++calls;
        channelErrors.append(error);
    }
};
