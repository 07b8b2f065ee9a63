// The callback wrapper that carries results from the application thread to a client's home
// thread: order, dismissal and the destroyed client, with a real home thread.
#include "api/callbacktothread.h"
#include "api/zoaideliverytarget.h"
#include "homethread.h"
#include "support/eventloop.h"

#include <QtCore/QJsonObject>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

QJsonValue section(int i)
{
    return QJsonObject { { QStringLiteral("data"), QJsonObject { { QStringLiteral("i"), i } } } };
}

struct Log
{
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<bool> finished;
    std::atomic<int> calls { 0 };
};

} // namespace

class CallbackWrapper : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home.run([this] { target = ZoAiDeliveryTarget::create(); });
    }
    void TearDown() override
    {
        home.run([this] { target.reset(); });
    }

    std::function<bool(QJsonValue, bool)> wrap(Log& log, int dismissAt = -1)
    {
        return callbackToThread(target, [&log, dismissAt, this](QJsonValue v, bool f) {
            EXPECT_EQ(QThread::currentThread(), home.thread());
            std::lock_guard<std::mutex> lock(log.mutex);
            const int i = v.toObject()
                              .value(QStringLiteral("data"))
                              .toObject()
                              .value(QStringLiteral("i"))
                              .toInt();
            log.seen.push_back(i);
            log.finished.push_back(f);
            ++log.calls;
            return i == dismissAt;
        });
    }

    HomeThread home;
    std::shared_ptr<ZoAiDeliveryTarget> target;
};

TEST_F(CallbackWrapper, DeliversInOrderOnTheHomeThread)
{
    Log log;
    auto wrapper = wrap(log);
    for (int i = 1; i <= 100; ++i)
        EXPECT_FALSE(wrapper(section(i), i == 100));
    ASSERT_TRUE(waitFor([&] { return log.calls == 100; }));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[i] = i + 1;
    EXPECT_EQ(log.seen, expected);
    EXPECT_TRUE(log.finished.back());
}

// Results already queued to the home thread when the caller dismisses the request must not reach
// it, the final one included, even after the engine has dropped its copy of the wrapper.
TEST_F(CallbackWrapper, DismissalStopsResultsAlreadyQueued)
{
    Log log;
    std::atomic<bool> release { false };
    {
        auto wrapper = wrap(log, /*dismissAt=*/1);
        // Keep the home thread busy so that all three results are queued before the first runs.
        home.post([&] {
            while (!release)
                QThread::msleep(1);
        });
        wrapper(section(1), false);
        wrapper(section(2), false);
        wrapper(section(3), true);
        release = true;
    }
    home.run([] {});
    zoai::test::spin(20);
    home.run([] {});
    EXPECT_EQ(log.seen, std::vector<int>({ 1 }));
}

TEST_F(CallbackWrapper, LaterResultsOfADismissedRequestAreDiscardedAtOnce)
{
    Log log;
    auto wrapper = wrap(log, /*dismissAt=*/1);
    wrapper(section(1), false);
    ASSERT_TRUE(waitFor([&] { return log.calls == 1; }));
    // Discarded on the application thread: the engine is told so.
    EXPECT_TRUE(wrapper(section(2), false));
    EXPECT_TRUE(wrapper(section(3), true));
    home.run([] {});
    EXPECT_EQ(log.calls.load(), 1);
}

TEST_F(CallbackWrapper, TrueOnTheFinalResultChangesNothing)
{
    Log log;
    auto wrapper = wrap(log, /*dismissAt=*/1);
    wrapper(section(1), true);
    ASSERT_TRUE(waitFor([&] { return log.calls == 1; }));
    EXPECT_FALSE(wrapper(section(2), true));
    EXPECT_TRUE(waitFor([&] { return log.calls == 2; }));
}

TEST_F(CallbackWrapper, ResultsForAClosedTargetAreDroppedOnBothThreads)
{
    Log log;
    auto wrapper = wrap(log);
    std::atomic<bool> release { false };
    home.post([&] {
        while (!release)
            QThread::msleep(1);
    });
    // The facade's destructor is already waiting on the home thread when the application thread
    // checks the target and hands the result over: the delivery runs after the destruction.
    home.post([this] { target->close(); });
    EXPECT_FALSE(wrapper(section(1), false));
    release = true;
    home.run([] {});
    EXPECT_TRUE(wrapper(section(2), true)); // discarded at once
    home.run([] {});
    EXPECT_EQ(log.calls.load(), 0);
}
