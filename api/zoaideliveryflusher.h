#pragma once

#include <QtCore/QObject>
#include <memory>

class ZoAiDeliveryTarget;

/// Runs the flushes of the clients' delivery queues on the application thread, right after the
/// event that queued their results has returned.
///
/// A flush is posted at high priority, so it goes ahead of everything else waiting in the
/// application thread's queue: results leave as soon as the event that made them ends, not after
/// the requests and replies queued behind it (a result would otherwise wait its turn in that queue
/// twice). The one instance is a child of the application object, made on first use on the
/// application thread; flushes still queued when it goes are dropped with it, and hold their
/// targets weakly.
class ZoAiDeliveryFlusher : public QObject
{
    Q_OBJECT

public:
    /// Application thread only, with an application object.
    static void schedule(std::weak_ptr<ZoAiDeliveryTarget> target);

protected:
    bool event(QEvent* event) override;

private:
    explicit ZoAiDeliveryFlusher(QObject* parent);
};
