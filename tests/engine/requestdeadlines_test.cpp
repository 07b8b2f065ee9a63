// Request time-outs behind one timer: when they fire, in which order, and what a handler may do.
#include "common/requestdeadlines.h"
#include "support/eventloop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStringList>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace {

using zoai::test::waitFor;
using ZoAiChat::RequestDeadlines;
using ZoAiChat::RequestTimer;

// Records which time-outs fired and in which order. Members are destroyed in reverse order, so the
// timers go before the deadlines they are attached to, and the deadlines before the list and hook
// their handler uses.
class Deadlines : public ::testing::Test
{
protected:
    QStringList fired;
    std::function<void(const QString&)> onFire;
    // The id is recorded before the hook runs, so a hook that restarts or destroys timers cannot
    // disturb the order seen in fired.
    RequestDeadlines deadlines { [this](const QString& id) {
        fired.append(id);
        if (onFire)
            onFire(id);
    } };
    std::map<QString, std::unique_ptr<RequestTimer>> timers;

    // Creates and attaches the timer on first use and returns the same one afterwards. Once an id
    // has been erased from the map, asking for it again makes a new timer that is not running.
    RequestTimer& timer(const QString& id)
    {
        auto& slot = timers[id];
        if (!slot) {
            slot = std::make_unique<RequestTimer>();
            slot->attach(&deadlines, id);
        }
        return *slot;
    }
};

TEST_F(Deadlines, FireByDeadlineThenByStartOnceEach)
{
    // The start order differs from the deadline order on purpose; the two zero intervals tie, and
    // the tie is settled by which was started first.
    timer(QStringLiteral("late")).start(60);
    timer(QStringLiteral("first-zero")).start(0);
    timer(QStringLiteral("early")).start(20);
    timer(QStringLiteral("second-zero")).start(0);
    EXPECT_TRUE(fired.isEmpty()) << "nothing fires before the event loop runs";
    ASSERT_TRUE(waitFor([&] { return fired.size() == 4; }));
    EXPECT_EQ(fired,
        QStringList({ QStringLiteral("first-zero"), QStringLiteral("second-zero"),
            QStringLiteral("early"), QStringLiteral("late") }));
    for (const auto& entry : timers)
        EXPECT_FALSE(entry.second->isActive()) << entry.first.toStdString();
    // Waits longer than the longest interval of 60 ms, so a timer that repeated would show up as a
    // fifth entry.
    zoai::test::spin(100);
    EXPECT_EQ(fired.size(), 4) << "a single-shot time-out fired twice";
    EXPECT_EQ(deadlines.filedCount(), 0u);
}

TEST_F(Deadlines, RestartAndStopMoveTheTimeOut)
{
    QElapsedTimer clock;
    clock.start();
    // Restarted for later: does not fire at its first deadline.
    timer(QStringLiteral("later")).start(30);
    timer(QStringLiteral("stopped")).start(10);
    // Pulls a far deadline forward: the shared timer must be re-armed for 10 ms rather than sleep
    // on towards the old 100 seconds.
    timer(QStringLiteral("sooner")).start(100000);
    timer(QStringLiteral("sooner")).start(10);
    timer(QStringLiteral("stopped")).stop();
    // Twenty milliseconds are past the 10 ms deadlines of "sooner" and "stopped", but short of the
    // first 30 ms deadline of "later", which is then moved before it can fire.
    zoai::test::spin(20);
    timer(QStringLiteral("later")).start(150);
    EXPECT_EQ(timer(QStringLiteral("later")).interval(), 150);
    ASSERT_TRUE(waitFor([&] { return fired.contains(QStringLiteral("later")); }));
    // The second start comes about 20 ms in and adds 150, so roughly 170 ms are due; 160 leaves
    // some tolerance and is still far above the first deadline of 30.
    EXPECT_GE(clock.elapsed(), 160) << "fired by its first deadline";
    EXPECT_EQ(fired, QStringList({ QStringLiteral("sooner"), QStringLiteral("later") }));
    EXPECT_FALSE(timer(QStringLiteral("stopped")).isActive());
    // start() without an interval keeps the last one.
    timer(QStringLiteral("stopped")).start();
    EXPECT_EQ(timer(QStringLiteral("stopped")).interval(), 10);
    ASSERT_TRUE(waitFor([&] { return fired.contains(QStringLiteral("stopped")); }));
}

// If each restart left its old entry behind, 3000 starts would leave 3000 entries. The bound of
// three shows that entries are replaced or removed instead of piling up until they expire.
TEST_F(Deadlines, AStreamOfRestartsKeepsOnePlacePerTimer)
{
    for (int section = 0; section < 1000; ++section) {
        for (const char* id : { "a", "b", "c" }) {
            timer(QString::fromLatin1(id)).stop();
            timer(QString::fromLatin1(id)).start(60000);
        }
    }
    EXPECT_LE(deadlines.filedCount(), 3u);
    // Erasing the map entry destroys the timer while it is still running, and its place has to go
    // with it.
    timers.erase(QStringLiteral("b"));
    EXPECT_LE(deadlines.filedCount(), 2u) << "a timer that went kept its place";
}

TEST_F(Deadlines, AHandlerMayRestartStopOrDestroyTimers)
{
    // All three are due together and "self" was started first, so its handler runs while the other
    // two are already due.
    timer(QStringLiteral("self")).start(0);
    timer(QStringLiteral("victim")).start(0);
    timer(QStringLiteral("other")).start(0);
    int selfRuns = 0;
    onFire = [&](const QString& id) {
        if (id != QLatin1String("self"))
            return;
        // Restarted from its own handler, with 0: at the next turn of the loop, not in this one.
        if (++selfRuns < 3)
            timer(QStringLiteral("self")).start(0);
        // Takes away timers that are due in the same turn; neither may fire afterwards. On the
        // second and third run both lines find nothing left to do.
        timers.erase(QStringLiteral("victim"));
        timer(QStringLiteral("other")).stop();
    };
    ASSERT_TRUE(waitFor([&] { return selfRuns == 3; }));
    // Gives "victim" and "other" time to fire wrongly, since the wait above ends as soon as "self"
    // has run three times.
    zoai::test::spin(50);
    EXPECT_EQ(fired,
        QStringList({ QStringLiteral("self"), QStringLiteral("self"), QStringLiteral("self") }));
}

TEST_F(Deadlines, ATimerNotAttachedOrOutlivedNeverFires)
{
    RequestTimer loose;
    // Without deadlines to file with, the timer still reports itself active, but there is no
    // handler it could reach.
    loose.start(0);
    EXPECT_TRUE(loose.isActive());
    auto orphan = std::make_unique<RequestTimer>();
    {
        RequestDeadlines gone([](const QString&) { ADD_FAILURE() << "fired after its deadlines"; });
        orphan->attach(&gone, QStringLiteral("orphan"));
        orphan->start(0);
    }
    zoai::test::spin(30);
    // The deadlines object is already destroyed here, so starting the timer, and destroying it
    // below, must not reach back into it.
    orphan->start(0);
    zoai::test::spin(30);
    orphan.reset();
    EXPECT_TRUE(fired.isEmpty());
}

} // namespace
