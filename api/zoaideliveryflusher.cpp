#include "api/zoaideliveryflusher.h"

#include "api/zoaideliverytarget.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QThread>

namespace {

const QEvent::Type kFlushEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class FlushEvent : public QEvent
{
public:
    explicit FlushEvent(std::weak_ptr<ZoAiDeliveryTarget> t)
        : QEvent(kFlushEvent)
        , target(std::move(t))
    { }
    // Weak: a flush must never be the last holder of a target. The target is deleted on its own
    // thread with deleteLater(), which comes to nothing once that thread has finished, and a flush
    // may run after a client's home thread has ended. While the facade or a wrapper exists the
    // flush finds the target; without them there is nobody to deliver to.
    const std::weak_ptr<ZoAiDeliveryTarget> target;
};

} // namespace

ZoAiDeliveryFlusher::ZoAiDeliveryFlusher(QObject* parent)
    : QObject(parent)
{
    // Once the application's event loop has ended, a flush still queued would never run and its
    // results would never reach their home threads, which may well still be running. They are
    // sent on their way while the loop ends instead.
    if (auto* app = qobject_cast<QCoreApplication*>(parent))
        connect(app, &QCoreApplication::aboutToQuit, this,
            [this] { QCoreApplication::sendPostedEvents(this, kFlushEvent); });
}

void ZoAiDeliveryFlusher::schedule(std::weak_ptr<ZoAiDeliveryTarget> target)
{
    QCoreApplication* app = QCoreApplication::instance();
    Q_ASSERT(app && QThread::currentThread() == app->thread());
    // Touched on the application thread only; it reads null once the application object is gone.
    static QPointer<ZoAiDeliveryFlusher> instance;
    if (!instance)
        instance = new ZoAiDeliveryFlusher(app);
    QCoreApplication::postEvent(
        instance.data(), new FlushEvent(std::move(target)), Qt::HighEventPriority);
}

bool ZoAiDeliveryFlusher::event(QEvent* event)
{
    if (event->type() != kFlushEvent)
        return QObject::event(event);
    if (std::shared_ptr<ZoAiDeliveryTarget> target = static_cast<FlushEvent*>(event)->target.lock())
        target->flush();
    return true;
}
