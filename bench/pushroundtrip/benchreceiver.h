#pragma once

#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <functional>

/// Counts answers and ends the caller's wait when the expected number has arrived. Used the
/// same way for the push connection and for the bare WebSocket echo, so both pay the same
/// event-loop cost.
class BenchReceiver : public QObject
{
    Q_OBJECT

public:
    int received = 0;
    int expected = 0;
    QPointer<QEventLoop> loop;
    std::function<void()> onArrival; ///< e.g. send the next message of a window

    void arrived()
    {
        ++received;
        if (onArrival)
            onArrival();
        if (received >= expected && loop)
            loop->quit();
    }

public slots:
    void onDataResponsed(quint64, const ai_notify::protocol::MessageItem&) { arrived(); }
    void onBinaryMessage(const QByteArray&) { arrived(); }
    void onStatusChanged(int) { }
};
