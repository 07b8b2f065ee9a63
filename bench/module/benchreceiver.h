#pragma once

#include "host/cloudnotify/errorinfo.h"
#include "host/cloudnotify/messageitem.h"

#include <QtCore/QEventLoop>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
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

/// Runs the event loop until receiver has seen `count` more messages (bounded at 10 s).
inline bool awaitMessages(BenchReceiver& receiver, int count)
{
    receiver.expected = receiver.received + count;
    if (receiver.received >= receiver.expected)
        return true;
    QEventLoop loop;
    receiver.loop = &loop;
    // A timer of this scope, not QTimer::singleShot: a single-shot timer outlives its receiver
    // until it fires, and tens of thousands of pending ones slow every later event-loop turn.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(10000);
    loop.exec();
    receiver.loop = nullptr;
    return receiver.received >= receiver.expected;
}
