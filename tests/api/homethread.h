#pragma once

#include <QtCore/QObject>
#include <QtCore/QThread>
#include <functional>
#include <memory>

namespace zoai::test {

/// A real thread with its own Qt event loop, to act as a client's home thread.
class HomeThread
{
public:
    HomeThread()
    {
        worker.start();
        context = std::make_unique<QObject>();
        context->moveToThread(&worker);
    }
    ~HomeThread()
    {
        run([this] { context.reset(); });
        worker.quit();
        worker.wait();
    }

    /// Runs fn on the thread and waits for it.
    void run(const std::function<void()>& fn)
    {
        QMetaObject::invokeMethod(context.get(), fn, Qt::BlockingQueuedConnection);
    }
    /// Queues fn on the thread without waiting.
    void post(std::function<void()> fn)
    {
        QMetaObject::invokeMethod(context.get(), std::move(fn), Qt::QueuedConnection);
    }

    QThread* thread() { return &worker; }

private:
    QThread worker;
    std::unique_ptr<QObject> context;
};

} // namespace zoai::test
