#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QThread>
#include <mutex>

namespace zoai::test {

/// Collects the results of one request as its callback receives them, on whichever thread the
/// callback runs; the test reads them on its own thread.
struct ResultCollector
{
    std::mutex mutex;
    QList<QJsonObject> results;
    QList<bool> finished;
    QList<QThread*> threads;

    void add(const QJsonValue& v, bool f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.append(v.toObject());
        finished.append(f);
        threads.append(QThread::currentThread());
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
    /// The final result has arrived.
    bool done()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !finished.isEmpty() && finished.back();
    }
    /// The "data" member of result i.
    QJsonObject data(int i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.value(i).value(QStringLiteral("data")).toObject();
    }
};

} // namespace zoai::test
