#include "completion.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

namespace perf {

void Completion::done() const
{
    state->flag.store(true, std::memory_order_release);
    // The application object outlives every wait; the loop pointer is read on its thread only.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [s = state] {
            if (s->loop)
                s->loop->quit();
        },
        Qt::QueuedConnection);
}

bool Completion::wait(int timeoutMs) const
{
    if (isDone())
        return true;
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(timeoutMs);
    state->loop = &loop;
    while (!isDone() && bound.isActive())
        loop.exec();
    state->loop = nullptr;
    return isDone();
}

} // namespace perf
