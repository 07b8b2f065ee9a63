// Results coalesced on their way to a client's home thread: one queued call carries every result
// that is ready, and a batch keeps the guarantees of a single hand-over (order, dismissal, a client
// destroyed from inside a callback, a callback that runs an event loop of its own).
#include "api/callbacktothread.h"
#include "api/zoaideliverytarget.h"
#include "homethread.h"
#include "support/eventloop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QJsonObject>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

using ResultCallback = std::function<bool(QJsonValue, bool)>;

QJsonValue numbered(int i)
{
    return QJsonObject { { QStringLiteral("data"), QJsonObject { { QStringLiteral("i"), i } } } };
}

int numberOf(const QJsonValue& v)
{
    return v.toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("i")).toInt();
}

/// What the home thread received, as (request, number) in arrival order.
struct Arrivals
{
    std::mutex mutex;
    std::vector<std::pair<int, int>> seen;
    std::atomic<int> calls { 0 };

    void add(int request, int number)
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(request, number);
        ++calls;
    }
    std::vector<int> of(int request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const auto& [r, n] : seen)
            if (r == request)
                out.push_back(n);
        return out;
    }
};

/// Counts the queued calls that reach one object.
class QueuedCallCounter : public QObject
{
public:
    std::atomic<int> calls { 0 };

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
};

/// Holds a thread's event loop until released, so that results pile up for one batch.
class Gate
{
public:
    void block(HomeThread& home)
    {
        home.post([this] {
            while (!isOpen)
                QThread::msleep(1);
        });
    }
    void open() { isOpen = true; }

private:
    std::atomic<bool> isOpen { false };
};

std::vector<int> oneTo(int n)
{
    std::vector<int> out(n);
    for (int i = 0; i < n; ++i)
        out[i] = i + 1;
    return out;
}

} // namespace

class CoalescedDelivery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        home.run([this] { target = ZoAiDeliveryTarget::create(); });
    }
    void TearDown() override
    {
        home.run([this] { target.reset(); });
        // Hand-overs still queued on the application thread let go of their target here.
        zoai::test::spin(10);
        home.run([] {});
    }

    /// A wrapper for request `request` whose callback records on `arrivals`, checks its thread,
    /// and returns true (dismisses) on result number `dismissAt`.
    ResultCallback wrap(Arrivals& arrivals, int request, int dismissAt = -1)
    {
        return callbackToThread(target, [this, &arrivals, request, dismissAt](QJsonValue v, bool) {
            EXPECT_EQ(QThread::currentThread(), home.thread());
            const int n = numberOf(v);
            arrivals.add(request, n);
            return n == dismissAt;
        });
    }

    HomeThread home;
    std::shared_ptr<ZoAiDeliveryTarget> target;
};

// The results the application thread hands over while handling one event travel in one queued
// call; a hand-over per result is what made streaming slow.
TEST_F(CoalescedDelivery, OneQueuedCallCarriesAllResultsOfOneEvent)
{
    QueuedCallCounter* counter = nullptr;
    home.run([&] {
        counter = new QueuedCallCounter;
        target->installEventFilter(counter);
    });
    Arrivals arrivals;
    ResultCallback a = wrap(arrivals, 1);
    ResultCallback b = wrap(arrivals, 2);
    for (int i = 1; i <= 50; ++i) {
        EXPECT_FALSE(a(numbered(i), i == 50));
        EXPECT_FALSE(b(numbered(i), i == 50));
    }
    ASSERT_TRUE(waitFor([&] { return arrivals.calls == 100; }));
    home.run([] {});
    EXPECT_EQ(counter->calls.load(), 1);
    EXPECT_EQ(arrivals.of(1), oneTo(50));
    EXPECT_EQ(arrivals.of(2), oneTo(50));
    home.run([&] {
        target->removeEventFilter(counter);
        delete counter;
    });
}

// Results leave once the event that made them has returned, ahead of whatever waits in the
// application thread's queue; behind it they would wait their turn there a second time (under
// load, longer than a caller waits).
TEST_F(CoalescedDelivery, ResultsGoAheadOfTheApplicationThreadsBacklog)
{
    Arrivals arrivals;
    ResultCallback wrapper = wrap(arrivals, 1);
    std::atomic<int> arrivedBeforeBacklog { -1 };
    // Already queued when the result is handed over; it holds the application thread until the
    // result has reached the home thread, or for a long while.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            QDeadlineTimer patience(10000);
            while (arrivals.calls == 0 && !patience.hasExpired())
                QThread::msleep(1);
            arrivedBeforeBacklog = arrivals.calls.load();
        },
        Qt::QueuedConnection);
    EXPECT_FALSE(wrapper(numbered(1), true));
    ASSERT_TRUE(waitFor([&] { return arrivedBeforeBacklog >= 0; }, 20000));
    EXPECT_EQ(arrivedBeforeBacklog.load(), 1);
}

// A dismissal in the middle of a batch drops the rest of that request, its final result included,
// and leaves the other request of the same batch alone.
TEST_F(CoalescedDelivery, DismissalInTheMiddleOfABatch)
{
    Arrivals arrivals;
    ResultCallback dismissed = wrap(arrivals, 1, /*dismissAt=*/2);
    ResultCallback other = wrap(arrivals, 2);
    Gate gate;
    gate.block(home);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(dismissed(numbered(i), i == 4));
        EXPECT_FALSE(other(numbered(i), i == 4));
    }
    zoai::test::spin(20); // the batch is handed over while the home thread is still held
    gate.open();
    ASSERT_TRUE(waitFor([&] { return arrivals.of(2).size() == 4; }));
    home.run([] {});
    EXPECT_EQ(arrivals.of(1), std::vector<int>({ 1, 2 }));
    EXPECT_EQ(arrivals.of(2), oneTo(4));
    // The engine is told at once about what comes after.
    EXPECT_TRUE(dismissed(numbered(5), true));
}

// A callback that runs an event loop of its own (a modal dialog, a wait for another answer) still
// receives the results that arrive meanwhile, after those of its own batch, in order and none
// twice.
TEST_F(CoalescedDelivery, CallbackRunningItsOwnEventLoopStillReceivesLaterResults)
{
    Arrivals arrivals;
    std::atomic<bool> inside { false };
    std::atomic<bool> nestedSawAll { false };
    ResultCallback wrapper = callbackToThread(target, [&](QJsonValue v, bool) {
        const int n = numberOf(v);
        arrivals.add(1, n);
        if (n == 1) {
            inside = true;
            QDeadlineTimer patience(20000);
            while (arrivals.calls < 4 && !patience.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            nestedSawAll = arrivals.calls >= 4;
        }
        return false;
    });
    Gate gate;
    gate.block(home);
    // 1 and 2 travel in one batch; 3 and 4 are handed over while the callback of 1 is still on
    // the home thread's stack.
    wrapper(numbered(1), false);
    wrapper(numbered(2), false);
    zoai::test::spin(20);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return inside.load(); }));
    wrapper(numbered(3), false);
    zoai::test::spin(5);
    wrapper(numbered(4), true);
    ASSERT_TRUE(waitFor([&] { return arrivals.calls == 4; }, 30000));
    home.run([] {});
    EXPECT_TRUE(nestedSawAll.load());
    EXPECT_EQ(arrivals.of(1), oneTo(4));
}

// Producers on many threads at once (the application thread among them, holding its results back
// until its event ends; the others posting at once) share one queue: every result arrives once, and
// each producer's results in the order it handed them over.
TEST_F(CoalescedDelivery, OrderHoldsForEachOfManyProducerThreads)
{
    constexpr int kThreads = 6;
    constexpr int kResults = 400;
    Arrivals arrivals;
    std::vector<ResultCallback> wrappers;
    for (int t = 0; t <= kThreads; ++t)
        wrappers.push_back(wrap(arrivals, t));
    std::atomic<bool> go { false };
    std::vector<std::thread> producers;
    for (int t = 1; t <= kThreads; ++t)
        producers.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 1; i <= kResults; ++i) {
                EXPECT_FALSE(wrappers[t](numbered(i), i == kResults));
                if (i % 50 == 0)
                    std::this_thread::yield();
            }
        });
    go = true;
    for (int i = 1; i <= kResults; ++i) {
        EXPECT_FALSE(wrappers[0](numbered(i), i == kResults));
        if (i % 40 == 0)
            QCoreApplication::processEvents();
    }
    for (std::thread& p : producers)
        p.join();
    ASSERT_TRUE(waitFor([&] { return arrivals.calls == (kThreads + 1) * kResults; }, 60000));
    zoai::test::spin(20);
    home.run([] {});
    EXPECT_EQ(arrivals.calls.load(), (kThreads + 1) * kResults);
    for (int t = 0; t <= kThreads; ++t)
        EXPECT_EQ(arrivals.of(t), oneTo(kResults)) << "producer " << t;
}

// A callback that destroys its client while a batch is being delivered: nothing of that batch
// runs after DestroyChatClient() has returned. The state the later callbacks would touch is freed
// right after it, so a late call is a use-after-free under AddressSanitizer besides a failure.
TEST(CoalescedDeliveryThroughTheClient, ClientDestroyedFromInsideABatch)
{
    constexpr int kRequests = 12;
    constexpr int kDestroyAt = 4;
    struct State
    {
        IZoAiChatClient* client = nullptr;
        int calls = 0;
    };
    HomeThread home;
    auto* state = new State;
    std::atomic<int> lateCalls { 0 };
    std::atomic<bool> destroyed { false };
    home.run([&] { state->client = CreateChatClient(); });
    zoai::test::spin(10); // the client takes its engine reference
    const QJsonObject invalid { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/x") },
        { QStringLiteral("api_method"), QStringLiteral("put") } };

    Gate gate;
    gate.block(home);
    // Made on the application thread: each request's immediate error joins the client's queue.
    for (int r = 0; r < kRequests; ++r)
        state->client->request(
            "chat", "ask", invalid, QJsonValue(), [&, state](QJsonValue, bool finished) {
                if (destroyed)
                    ++lateCalls;
                EXPECT_TRUE(finished);
                if (++state->calls == kDestroyAt) {
                    DestroyChatClient(state->client);
                    destroyed = true;
                    delete state;
                }
                return false;
            });
    zoai::test::spin(20);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return destroyed.load(); }));
    zoai::test::spin(20);
    home.run([] {});
    EXPECT_EQ(lateCalls.load(), 0);
}
