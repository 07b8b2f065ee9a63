// Results handed over on the application thread in its very last event still reach their home
// thread: once the application's event loop has ended, nothing else would send them there.
#include "api/callbacktothread.h"
#include "api/zoaideliverytarget.h"
#include "homethread.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonObject>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>

using zoai::test::HomeThread;

namespace {

// Waits on this thread without running its event loop, as a host does after its loop has ended.
bool waitWithoutLoop(const std::atomic<int>& value, int wanted)
{
    QDeadlineTimer patience(20000);
    while (value.load() < wanted && !patience.hasExpired())
        QThread::msleep(1);
    return value.load() >= wanted;
}

} // namespace

TEST(DeliveryAtLoopEnd, ResultsOfTheLastEventReachTheirHomeThread)
{
    HomeThread home;
    std::shared_ptr<ZoAiDeliveryTarget> target;
    home.run([&] { target = ZoAiDeliveryTarget::create(); });
    std::atomic<int> arrived { 0 };
    std::atomic<bool> finished { false };
    auto wrapper = callbackToThread(target, [&](QJsonValue, bool final) {
        ++arrived;
        if (final)
            finished = true;
        return false;
    });
    // The last event of the loop: two results, then quit.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            wrapper(QJsonObject { { QStringLiteral("data"), QJsonObject {} } }, false);
            wrapper(QJsonObject { { QStringLiteral("data"), QJsonObject {} } }, true);
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
    QCoreApplication::exec();
    EXPECT_TRUE(waitWithoutLoop(arrived, 2));
    EXPECT_TRUE(finished.load());
    wrapper = nullptr;
    home.run([&] { target.reset(); });
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
