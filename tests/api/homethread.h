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
        m_thread.start();
        m_context = std::make_unique<QObject>();
        m_context->moveToThread(&m_thread);
    }
    ~HomeThread()
    {
        run([this] { m_context.reset(); });
        m_thread.quit();
        m_thread.wait();
    }

    /// Runs fn on the thread and waits for it.
    void run(const std::function<void()>& fn)
    {
        QMetaObject::invokeMethod(m_context.get(), fn, Qt::BlockingQueuedConnection);
    }
    /// Queues fn on the thread without waiting.
    void post(std::function<void()> fn)
    {
        QMetaObject::invokeMethod(m_context.get(), std::move(fn), Qt::QueuedConnection);
    }

    QThread* thread() { return &m_thread; }

private:
    QThread m_thread;
    std::unique_ptr<QObject> m_context;
};

} // namespace zoai::test
