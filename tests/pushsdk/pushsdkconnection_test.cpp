// The push SDK plug-in against the reference push gateway on loopback, over real TLS, loaded
// from the built shared library the way the host loads it.
#include "pushtestsupport.h"
#include "support/eventloop.h"
#include "zopushbackoff.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

using namespace pushtest;
using zoai::refservice::ZoRefServer;
using zoai::refservice::ZoRefServiceConfig;
using zoai::test::waitFor;

namespace {

// Last stage of a connection, after 2, 3 and 4. The tests also rely on 0 (not registered), 1
// (failed for good, no retry) and 6 (connection lost, waiting to reconnect).
constexpr int kConnected = 5;
/// A reconnection the plug-in must not make would begin (status 2) when its first back-off delay
/// runs out, at most ZoPushBackoff::kBaseMs after the failure: a test that must see none watches
/// for twice that.
constexpr int kRetryWindowMs = 2 * ZoPushBackoff::kBaseMs;

// Holds one gateway, one manager, one channel and one receiver for each test. Events only arrive
// while waitFor() or settle() runs the event loop, so a check made straight after a call sees the
// state before any posted work. That is how the tests tell what happens inside a call from what
// comes later.
class PushSdkTest : public ::testing::Test
{
protected:
    void SetUp() override { trustTestCa(); }

    void TearDown() override
    {
        // Tests that release the manager themselves set the pointer to null, so that it is not
        // released a second time here.
        if (manager) {
            manager->release();
            manager = nullptr;
            // Runs what release() left for the event loop while the receiver and the gateway still
            // exist.
            EXPECT_TRUE(settle());
        }
        // Null in the tests that start no gateway in this process. It is stopped after the manager
        // has gone, so the plug-in does not take the stop for a lost connection and start
        // reconnecting.
        if (server)
            server->stop();
    }

    // Returns void because a fatal gtest assertion returns without a value; the same holds for the
    // other helpers that use ASSERT_*.
    void startGateway(ZoRefServiceConfig config = gatewayConfig())
    {
        server = std::make_unique<ZoRefServer>(std::move(config));
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
    }

    /// Loads the SDK, wires a receiver and a channel and registers user/session.
    void registerUser(const QString& user = QLatin1String(kUser),
        const QString& session = QLatin1String(kSession))
    {
        // Receiver and channel are wired before registerAuth(), because that call can already
        // report a status. Wired later, the receiver would miss the first entry of the 2, 3, 4, 5
        // sequence that a test compares in full.
        manager = loadManager();
        ASSERT_NE(manager, nullptr);
        ASSERT_GE(manager->init(), 1);
        receiver = std::make_unique<PushTestReceiver>();
        wireManager(manager, receiver.get());
        channel = manager->createChannel(kBusinessId);
        ASSERT_NE(channel, nullptr);
        ASSERT_TRUE(wireChannel(channel, receiver.get()));
        // The record is a local that is gone once this returns, while connecting and any
        // reconnecting go on afterwards, so the tests depend on the plug-in not going back to this
        // pointer.
        const AuthInfo info = authFor(server->connectorUrl(), user, session);
        manager->registerAuth(&info);
    }

    void connectUser()
    {
        // Registers the default user and runs the event loop until the last stage is reached;
        // afterwards the receiver holds the statuses of the connection phase, which a test may
        // have to clear first.
        registerUser();
        ASSERT_TRUE(waitFor([&] { return manager->status() == kConnected; }, 10000))
            << "status " << manager->status();
    }

    // Returns the number that answersFor() looks up; 0 means that the payload was refused and no
    // answer will follow. A signing other than Good makes a deliberately faulty payload.
    quint64 send(const QString& requestId, const QString& action, const QJsonObject& data,
        Signing signing = Signing::Good)
    {
        return channel->send(kKindEnvelope, makePayload(requestId, action, data, signing), 0);
    }

    /// Sends an echo on a channel of its own and waits for its answer. The gateway writes its
    /// frames in order on the one connection, so whatever it sent before has reached the plug-in
    /// by then.
    void waitForGatewayFrames()
    {
        // With its own channel and receiver, the probe's answer stays out of receiver->answers.
        // The gateway does count it, though: one more data frame and one more section, which
        // counter checks made after this call must include.
        CloudNotifyChannel* probe = manager->createChannel(kBusinessId);
        ASSERT_NE(probe, nullptr);
        PushTestReceiver probeReceiver;
        ASSERT_TRUE(wireChannel(probe, &probeReceiver));
        ASSERT_NE(probe->send(kKindEnvelope,
                      makePayload(QStringLiteral("probe"), QStringLiteral("echo"),
                          { { QStringLiteral("text"), QStringLiteral("probe") } }),
                      0),
            0u);
        // Waiting for the answer is the point of the probe. The channel is then released before
        // the local receiver goes out of scope.
        EXPECT_TRUE(waitFor([&] { return !probeReceiver.answers.isEmpty(); }));
        manager->releaseChannel(probe);
    }

    /// Watches for a status other than `status` for as long as a reconnection would take to
    /// begin; true when one shows.
    bool statusLeaves(int status, int windowMs = kRetryWindowMs)
    {
        // Callers expect false, so a passing check takes the whole window. Both the current status
        // and the last reported one are compared, so a change that shows in just one of them is
        // still caught; the isEmpty() test guards last(), which needs an element.
        return waitFor(
            [&] {
                return manager->status() != status
                    || (!receiver->statuses.isEmpty() && receiver->statuses.last() != status);
            },
            windowMs);
    }

    // Gives the answers to one send in order of arrival: empty before the first, several for a
    // chat in sections. The items are copies, so they stay valid while the receiver collects more.
    QList<ai_notify::protocol::MessageItem> answersFor(quint64 id) const
    {
        QList<ai_notify::protocol::MessageItem> out;
        for (const auto& answer : receiver->answers) {
            if (answer.first == id)
                out.append(answer.second);
        }
        return out;
    }

    // Restart tests stop and start this same object, and expect the plug-in to find it again under
    // the URL it registered with.
    std::unique_ptr<ZoRefServer> server;
    // Given back with release(), not delete. Null means that there is nothing left for TearDown()
    // to release.
    CloudNotifyManager* manager = nullptr;
    // Not released on its own in TearDown(); it ends with the manager. It must not be used once
    // the manager is released.
    CloudNotifyChannel* channel = nullptr;
    // Declared last and so destroyed first, which is in order because TearDown() has released the
    // manager by then. Tests may also destroy it early on purpose.
    std::unique_ptr<PushTestReceiver> receiver;
};

TEST_F(PushSdkTest, ConnectsThroughEveryStageAndReportsWithoutSecrets)
{
    startGateway();
    connectUser();
    // Comparing the whole list also rules out a stage that is skipped, repeated or reported out of
    // order.
    EXPECT_EQ(receiver->statuses, (QList<int> { 2, 3, 4, 5 }));
    EXPECT_EQ(server->counters().helloAccepted, 1u);

    bool connectEvent = false;
    for (const auto& event : receiver->events) {
        if (event.first == QLatin1String("pushsdk_connect")
            && event.second.value(QStringLiteral("result")) == QLatin1String("ok"))
            connectEvent = true;
        // Iterating over a QMap yields its values, so every field value of every event is searched
        // for the session, not just those of the connect event.
        for (const QString& value : event.second)
            EXPECT_FALSE(value.contains(QLatin1String(kSession))) << qPrintable(event.first);
    }
    EXPECT_TRUE(connectEvent);
    EXPECT_TRUE(receiver->managerErrors.isEmpty());
}

// Wires everything by hand instead of calling registerUser(), because the first send has to happen
// before any registration, at status 0.
TEST_F(PushSdkTest, SendWhileNotConnectedIsAnsweredAtOnceAndNeverSent)
{
    startGateway();
    manager = loadManager();
    ASSERT_NE(manager, nullptr);
    channel = manager->createChannel(kBusinessId);
    receiver = std::make_unique<PushTestReceiver>();
    ASSERT_TRUE(wireChannel(channel, receiver.get()));
    EXPECT_EQ(manager->status(), 0);
    // The id is valid although nothing can be sent: the 503 answer that follows from the event
    // loop needs a number to come back under.
    const quint64 early = send(QStringLiteral("r-early"), QStringLiteral("echo"), {});
    EXPECT_NE(early, 0u);
    // Nobody could be answered for a payload without a request id: refused outright.
    EXPECT_EQ(
        send(QStringLiteral("r-anonymous"), QStringLiteral("echo"), {}, Signing::NoRequestId), 0u);

    const AuthInfo info = authFor(server->connectorUrl());
    manager->registerAuth(&info);
    // No event loop has run since registerAuth(), so the connection cannot be up yet and the next
    // send falls into the connecting phase.
    EXPECT_NE(manager->status(), kConnected);
    const quint64 connecting = send(QStringLiteral("r-connecting"), QStringLiteral("echo"), {});
    EXPECT_NE(connecting, 0u);
    EXPECT_NE(connecting, early);
    // Each is answered by the plug-in itself, once, from the event loop (never inside send()).
    EXPECT_TRUE(receiver->answers.isEmpty());
    // Exactly two answers are due, for r-early and r-connecting; the refused anonymous payload
    // must not add a third.
    ASSERT_TRUE(waitFor([&] { return receiver->answers.size() == 2; }));
    for (const auto& [id, requestId] :
        { std::pair { early, "r-early" }, std::pair { connecting, "r-connecting" } }) {
        ASSERT_EQ(answersFor(id).size(), 1) << requestId;
        const auto item = answersFor(id).first();
        EXPECT_EQ(headerOf(item, "request_id"), requestId);
        EXPECT_EQ(headerOf(item, "status"), "503");
        EXPECT_EQ(headerOf(item, "response_finished"), "true");
        const QJsonObject body = QJsonDocument::fromJson(item.body).object();
        EXPECT_EQ(body.value(QStringLiteral("code")).toInt(), 50301);
        EXPECT_FALSE(body.value(QStringLiteral("msg")).toString().isEmpty());
    }

    ASSERT_TRUE(waitFor([&] { return manager->status() == kConnected; }));
    // Refused with 0 although the connection is up, so it must not show in the data frame count
    // below either.
    EXPECT_EQ(channel->send(31, QByteArray("x"), 0), 0u) << "only kind 30 is known";
    const quint64 now = send(QStringLiteral("r-now"), QStringLiteral("echo"), {});
    EXPECT_NE(now, 0u);
    // Answered once the gateway has read it, and everything sent before it on the connection.
    ASSERT_TRUE(waitFor([&] { return !answersFor(now).isEmpty(); }));
    EXPECT_EQ(server->counters().dataFrames, 1u) << "nothing sent before the connection was up";
}

// The limit is set in the gateway's configuration alone, yet the plug-in's answer has to name it:
// 64 * 1024 = 65536 bytes. The text by itself is 80 * 1024 = 81920 characters, so the payload
// exceeds the limit whatever the envelope adds.
TEST_F(PushSdkTest, FrameTooLargeIsAnsweredAtOnceAndTheConnectionStays)
{
    auto config = gatewayConfig();
    config.maxFrameBytes = std::size_t { 64 } * 1024;
    startGateway(config);
    connectUser();
    const QByteArray big = makePayload(QStringLiteral("r-big"), QStringLiteral("echo"),
        { { QStringLiteral("text"), QString(80 * 1024, QLatin1Char('x')) } });
    const quint64 id = channel->send(kKindEnvelope, big, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor([&] { return !answersFor(id).isEmpty(); }));
    const auto item = answersFor(id).first();
    EXPECT_EQ(headerOf(item, "request_id"), "r-big");
    EXPECT_EQ(headerOf(item, "status"), "413");
    EXPECT_EQ(headerOf(item, "response_finished"), "true");
    const QJsonObject body = QJsonDocument::fromJson(item.body).object();
    EXPECT_EQ(body.value(QStringLiteral("code")).toInt(), 41301);
    EXPECT_TRUE(body.value(QStringLiteral("msg")).toString().contains(QLatin1String("65536")))
        << body.value(QStringLiteral("msg")).toString().toStdString();
    // The oversized frame must not have been counted by the gateway; the 413 came without it being
    // processed.
    EXPECT_EQ(server->counters().dataFrames, 0u);
    EXPECT_EQ(manager->status(), kConnected);

    const quint64 small = send(QStringLiteral("r-small"), QStringLiteral("echo"),
        { { QStringLiteral("text"), QStringLiteral("fits") } });
    ASSERT_TRUE(waitFor([&] { return !answersFor(small).isEmpty(); }));
    EXPECT_EQ(contentOf(answersFor(small).first()), QStringLiteral("fits"));
    // Checked again after a full round trip, so a second, late answer for the large frame would
    // show here.
    EXPECT_EQ(answersFor(id).size(), 1);
}

// Four sections at 500 ms intervals keep the three chats unfinished when the gateway stops, while
// r-done was answered in full before. The plug-in has to tell the two apart: one failing answer
// for each open send, nothing for the finished one.
TEST_F(PushSdkTest, EverySendInFlightIsAnsweredWhenTheGatewayGoes)
{
    startGateway();
    connectUser();
    const quint64 done = send(QStringLiteral("r-done"), QStringLiteral("echo"),
        { { QStringLiteral("text"), QStringLiteral("quick") } });
    ASSERT_TRUE(waitFor([&] { return !answersFor(done).isEmpty(); }));
    QList<quint64> slow;
    for (int i = 0; i < 3; ++i)
        slow.append(send(QStringLiteral("r-slow-%1").arg(i), QStringLiteral("chat"),
            { { QStringLiteral("question"), QStringLiteral("q") },
                { QStringLiteral("sections"), 4 }, { QStringLiteral("delay_ms"), 500 } }));
    // Waits for the first chat only; the other two may have had some sections or none when the
    // gateway stops, and both cases must end in a 503.
    ASSERT_TRUE(waitFor([&] { return !answersFor(slow.first()).isEmpty(); }, 10000));
    server->stop();
    ASSERT_TRUE(waitFor(
        [&] {
            // A send counts as closed when its latest answer is the 503. Earlier sections with
            // status 200 may come before it.
            for (quint64 id : slow)
                if (answersFor(id).isEmpty() || headerOf(answersFor(id).last(), "status") != "503")
                    return false;
            return true;
        },
        10000));
    for (int i = 0; i < slow.size(); ++i) {
        // Kept in a local because last below refers into this list.
        const auto answers = answersFor(slow[i]);
        const auto& last = answers.last();
        EXPECT_EQ(headerOf(last, "request_id"), QStringLiteral("r-slow-%1").arg(i).toStdString());
        EXPECT_EQ(headerOf(last, "response_finished"), "true");
        // 50302 marks a send lost with its connection, as opposed to 50301 for one that was made
        // while there was no connection.
        EXPECT_EQ(QJsonDocument::fromJson(last.body).object().value(QStringLiteral("code")).toInt(),
            50302);
        // Written as k + 1 < size to leave out the last answer: with three answers it checks 0 and
        // 1, with a single 503 it checks nothing.
        for (int k = 0; k + 1 < answers.size(); ++k)
            EXPECT_EQ(headerOf(answers[k], "status"), "200") << "one failing answer, the last";
    }
    // The plug-in's failing answers go out together, from its event loop.
    ASSERT_TRUE(settle());
    EXPECT_EQ(answersFor(done).size(), 1) << "a send answered in full gets nothing more";
}

// The event loop does not run between send() and release(), so the plug-in's 503 is still pending
// when the manager goes. Only the channel is wired, so no status report can raise the receiver's
// call count.
TEST_F(PushSdkTest, NoOwnAnswerReachesAReceiverAfterRelease)
{
    startGateway();
    manager = loadManager();
    ASSERT_NE(manager, nullptr);
    channel = manager->createChannel(kBusinessId);
    receiver = std::make_unique<PushTestReceiver>();
    ASSERT_TRUE(wireChannel(channel, receiver.get()));
    ASSERT_NE(send(QStringLiteral("r-orphan"), QStringLiteral("echo"), {}), 0u);
    manager->release();
    manager = nullptr;
    // The plug-in's own answer was posted by send(), before the release.
    ASSERT_TRUE(settle());
    EXPECT_EQ(receiver->calls, 0);
}

TEST_F(PushSdkTest, AnswersComeBackMatchedByIdAndRequestId)
{
    startGateway();
    connectUser();
    const quint64 first = send(QStringLiteral("req-a"), QStringLiteral("chat"),
        { { QStringLiteral("question"), QStringLiteral("how are sections ordered") } });
    const quint64 second = send(QStringLiteral("req-b"), QStringLiteral("chat"),
        { { QStringLiteral("question"), QStringLiteral("second") },
            { QStringLiteral("sections"), 2 } });
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);
    // Five answers in all: three sections for req-a, the gateway's default, and the two that req-b
    // asks for.
    ASSERT_TRUE(waitFor([&] { return receiver->answers.size() == 5; })) << receiver->answers.size();

    const auto a = answersFor(first);
    ASSERT_EQ(a.size(), 3);
    for (int i = 0; i < a.size(); ++i) {
        EXPECT_EQ(headerOf(a[i], "request_id"), "req-a");
        // The header counts from 1 and content_seq in the body from 0: the first section carries 1
        // and 0, the last of three carries 3 and 2.
        EXPECT_EQ(headerOf(a[i], "response_order_seq"), std::to_string(i + 1));
        EXPECT_EQ(headerOf(a[i], "response_finished"), i == 2 ? "true" : "false");
        EXPECT_EQ(headerOf(a[i], "status"), "200");
        EXPECT_FALSE(headerOf(a[i], "response_wait_timeout").empty());
        const QJsonObject root = QJsonDocument::fromJson(a[i].body).object();
        // The default of -1 makes a missing code fail; with toInt()'s usual 0 it would pass as
        // success. The same goes for content_seq below, where 0 is a valid value.
        EXPECT_EQ(root.value(QStringLiteral("code")).toInt(-1), 0);
        EXPECT_EQ(root.value(QStringLiteral("data"))
                      .toObject()
                      .value(QStringLiteral("content_seq"))
                      .toInt(-1),
            i);
        EXPECT_EQ(root.value(QStringLiteral("data"))
                      .toObject()
                      .value(QStringLiteral("msg_finished"))
                      .toBool(),
            i == 2);
    }
    EXPECT_EQ(contentOf(a[0]), QStringLiteral("You asked: how are sections ordered"));
    const auto b = answersFor(second);
    ASSERT_EQ(b.size(), 2);
    EXPECT_EQ(headerOf(b[1], "request_id"), "req-b");
    EXPECT_EQ(headerOf(b[1], "response_finished"), "true");
}

// With as_push the three sections arrive through the receiver's pushes, without a send id, so the
// request_id header is what ties them to the request. The answers list must stay empty.
TEST_F(PushSdkTest, ServerPushesArriveAsMessagesOnTheChannel)
{
    startGateway();
    connectUser();
    ASSERT_NE(send(QStringLiteral("req-push"), QStringLiteral("chat"),
                  { { QStringLiteral("question"), QStringLiteral("pushed") },
                      { QStringLiteral("as_push"), true } }),
        0u);
    ASSERT_TRUE(waitFor([&] { return receiver->pushes.size() == 3; }));
    EXPECT_TRUE(receiver->answers.isEmpty());
    EXPECT_EQ(headerOf(receiver->pushes.last(), "request_id"), "req-push");
    EXPECT_EQ(headerOf(receiver->pushes.last(), "response_finished"), "true");
}

TEST_F(PushSdkTest, ThousandRequestsInARowArriveCompleteAndInOrder)
{
    startGateway();
    connectUser();
    constexpr int kCount = 1000;
    QList<quint64> ids;
    // All the sends are made without waiting for an answer in between, so ids, order and contents
    // have to hold with many requests open.
    for (int i = 0; i < kCount; ++i) {
        const quint64 id = send(QStringLiteral("seq-%1").arg(i), QStringLiteral("echo"),
            { { QStringLiteral("text"), QStringLiteral("message %1").arg(i) } });
        ASSERT_NE(id, 0u) << i;
        ids.append(id);
    }
    ASSERT_TRUE(waitFor([&] { return receiver->answers.size() >= kCount; }, 30000))
        << receiver->answers.size();
    // The wait above ends at the thousandth answer. This round trip gives any surplus answer time
    // to arrive before the exact count is checked.
    waitForGatewayFrames();
    ASSERT_EQ(receiver->answers.size(), kCount);
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(receiver->answers[i].first, ids[i]);
        EXPECT_EQ(headerOf(receiver->answers[i].second, "request_id"),
            QStringLiteral("seq-%1").arg(i).toStdString());
        EXPECT_EQ(contentOf(receiver->answers[i].second), QStringLiteral("message %1").arg(i));
    }
}

TEST_F(PushSdkTest, ThousandSectionsOfOneAnswerArriveInOrder)
{
    startGateway();
    connectUser();
    const quint64 id = send(QStringLiteral("long"), QStringLiteral("chat"),
        { { QStringLiteral("question"), QStringLiteral("long one") },
            { QStringLiteral("sections"), 1000 } });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor([&] { return receiver->answers.size() >= 1000; }, 30000));
    // Uses ASSERT so that the first section out of place ends the test, rather than one gap
    // causing up to a thousand failures.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(
            headerOf(receiver->answers[i].second, "response_order_seq"), std::to_string(i + 1));
    EXPECT_EQ(headerOf(receiver->answers.last().second, "response_finished"), "true");
}

TEST_F(PushSdkTest, OneMebibytePayloadTravelsBothWays)
{
    startGateway();
    connectUser();
    QString text(1024 * 1024, QLatin1Char('x'));
    // Marks every 4099th character, so that a lost, repeated or swapped block changes the text; in
    // a run of plain x it could go unnoticed. Index 0 becomes a, 4099 becomes r (4099 % 26 = 17),
    // 8198 becomes i (8198 % 26 = 8).
    for (int i = 0; i < text.size(); i += 4099)
        text[i] = QLatin1Char(static_cast<char>('a' + i % 26));
    const QByteArray payload = makePayload(
        QStringLiteral("big"), QStringLiteral("echo"), { { QStringLiteral("text"), text } });
    ASSERT_GT(payload.size(), 1024 * 1024);
    const quint64 id = channel->send(kKindEnvelope, payload, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor([&] { return !receiver->answers.isEmpty(); }, 20000));
    EXPECT_EQ(receiver->answers[0].first, id);
    EXPECT_EQ(contentOf(receiver->answers[0].second), text);
}

TEST_F(PushSdkTest, ReconnectsOnItsOwnAfterTheGatewayRestarts)
{
    startGateway();
    connectUser();
    // Drops the statuses of the first connection, so that first() below is the loss (6) and last()
    // the restored connection.
    receiver->statuses.clear();
    server->stop();
    ASSERT_TRUE(waitFor([&] { return manager->status() == 6; }));
    const quint64 whileDown = send(QStringLiteral("while-down"), QStringLiteral("echo"), {});
    ASSERT_TRUE(waitFor([&] { return !answersFor(whileDown).isEmpty(); }));
    EXPECT_EQ(headerOf(answersFor(whileDown).first(), "status"), "503");
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    ASSERT_TRUE(waitFor([&] { return manager->status() == kConnected; }, 15000));
    EXPECT_EQ(receiver->statuses.first(), 6);
    EXPECT_EQ(receiver->statuses.last(), kConnected);
    EXPECT_FALSE(receiver->managerErrors.isEmpty());
    // The loss is reported as type 2 with a positive delay, which tells the host that another
    // attempt is coming and when.
    EXPECT_EQ(receiver->managerErrors.first().type, 2);
    EXPECT_GT(receiver->managerErrors.first().retryAfterMs, 0);

    const quint64 id = send(QStringLiteral("after"), QStringLiteral("echo"),
        { { QStringLiteral("text"), QStringLiteral("back") } });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor([&] { return !answersFor(id).isEmpty(); }));
    EXPECT_EQ(contentOf(answersFor(id).first()), QStringLiteral("back"));
}

TEST_F(PushSdkTest, ConnectionDroppedMidAnswerIsRestored)
{
    startGateway();
    connectUser();
    const quint64 id = send(QStringLiteral("dropme"), QStringLiteral("chat"),
        { { QStringLiteral("question"), QStringLiteral("q") }, { QStringLiteral("sections"), 5 },
            { QStringLiteral("drop_after"), 2 } });
    ASSERT_NE(id, 0u);
    // The loss has to be seen first. The status is still 5 just after the send, so waiting for
    // kConnected alone would succeed before anything was dropped.
    ASSERT_TRUE(waitFor([&] { return manager->status() == 6; }));
    ASSERT_TRUE(waitFor([&] { return manager->status() == kConnected; }, 15000));
    // Two sections, then the plug-in's answer that the rest is lost with the connection.
    ASSERT_EQ(answersFor(id).size(), 3);
    EXPECT_EQ(headerOf(answersFor(id)[1], "status"), "200");
    EXPECT_EQ(headerOf(answersFor(id)[2], "status"), "503");
    // One hello for the first connection and one for its replacement; the gateway was not
    // restarted, so its counters cover both.
    EXPECT_EQ(server->counters().helloAccepted, 2u);
}

// The gateway stops reading for 8 s, well beyond the 2 s time-out, without closing the connection.
// Missing ping answers are then the only sign that it is gone.
TEST_F(PushSdkTest, UnresponsivePeerIsDetectedAndReplaced)
{
    auto config = gatewayConfig();
    config.pingIntervalMs = 200; // dead-peer time-out: 2 s
    startGateway(config);
    connectUser();
    // A measured round trip proves that pings were working before the freeze, so the type 7 error
    // below cannot come from a connection whose pings were never answered.
    const auto sawLatency = [&] {
        for (const auto& event : receiver->events) {
            if (event.first == QLatin1String("pushsdk_latency")
                && !event.second.value(QStringLiteral("rtt_ms")).isEmpty())
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitFor(sawLatency, 5000)) << "pings are answered while the gateway reads";
    ASSERT_NE(send(QStringLiteral("freeze"), QStringLiteral("echo"),
                  { { QStringLiteral("text"), QStringLiteral("t") },
                      { QStringLiteral("freeze_ms"), 8000 } }),
        0u);
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& e : receiver->managerErrors)
                if (e.type == 7)
                    return true;
            return false;
        },
        8000));
    ASSERT_TRUE(waitFor([&] { return manager->status() == kConnected; }, 15000));
    EXPECT_EQ(server->counters().helloAccepted, 2u);
}

struct DeniedCase
{
    // Becomes part of the test's name, so it must be unique in the suite and consist of letters,
    // digits and underscores, as gtest requires.
    const char* name;
    const char* user;
    const char* session;
    // Expected twice: in the error's code and in the JSON of its detail.
    int code;
};

class PushSdkDeniedTest : public PushSdkTest, public ::testing::WithParamInterface<DeniedCase>
{
};

// A denial is final, unlike a lost connection: status 1, one error of type 16 and no back-off. The
// WebSocket upgrade succeeds and the hello is refused, hence one upgrade and one refused hello.
TEST_P(PushSdkDeniedTest, DeniedUserGetsOneErrorAndNoRetries)
{
    startGateway();
    registerUser(QLatin1String(GetParam().user), QLatin1String(GetParam().session));
    ASSERT_TRUE(waitFor([&] { return manager->status() == 1; }, 10000)) << manager->status();
    EXPECT_FALSE(statusLeaves(1)) << "nothing may try again";
    EXPECT_EQ(server->counters().upgrades, 1u);
    EXPECT_EQ(server->counters().helloRefused, 1u);
    ASSERT_EQ(receiver->managerErrors.size(), 1);
    const auto& error = receiver->managerErrors.first();
    EXPECT_EQ(error.type, 16);
    EXPECT_EQ(error.code, GetParam().code);
    const QJsonObject detail = QJsonDocument::fromJson(error.detail.toUtf8()).object();
    EXPECT_EQ(detail.value(QStringLiteral("code")).toInt(), GetParam().code);
    EXPECT_FALSE(detail.value(QStringLiteral("msg")).toString().isEmpty());
    EXPECT_EQ(receiver->statuses.last(), 1);

    // Registering again is the caller's move, and it is tried once more.
    const AuthInfo info = authFor(
        server->connectorUrl(), QLatin1String(GetParam().user), QLatin1String(GetParam().session));
    manager->registerAuth(&info);
    ASSERT_TRUE(waitFor([&] { return receiver->managerErrors.size() == 2; }));
    // The earlier denial must not block a new registration: the second upgrade shows that the
    // plug-in asked the gateway again instead of repeating the stored error.
    EXPECT_EQ(server->counters().upgrades, 2u);
}

// A wrong session and an unknown user give the same 401, so the answer does not reveal which users
// exist; 403 is kept for the user who is denied.
INSTANTIATE_TEST_SUITE_P(Cases, PushSdkDeniedTest,
    ::testing::Values(DeniedCase { "denied_user", kDeniedUser, kDeniedSession, 403 },
        DeniedCase { "wrong_session", kUser, "not-the-session", 401 },
        DeniedCase { "unknown_user", "nobody", "whatever", 401 }),
    [](const auto& row) { return std::string(row.param.name); });

struct RefusalCase
{
    const char* name;
    Signing signing;
    // Found in the body of the answer, or in the channel error when the payload has no request id.
    int code;
};

class PushSdkRefusalTest : public PushSdkTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(PushSdkRefusalTest, WronglySignedPayloadIsRefusedNotProcessed)
{
    startGateway();
    connectUser();
    const quint64 id = send(QStringLiteral("signed-badly"), QStringLiteral("chat"),
        { { QStringLiteral("question"), QStringLiteral("q") } }, GetParam().signing);
    // Holds for NoRequestId too: with the connection up the payload goes to the gateway, which
    // refuses it. The same payload is refused by send() itself, with 0, while there is no
    // connection.
    ASSERT_NE(id, 0u);
    // Without a request id there is no answer to match to the request, so the refusal arrives as a
    // channel error of type 3 instead.
    if (GetParam().signing == Signing::NoRequestId) {
        ASSERT_TRUE(waitFor([&] { return !receiver->channelErrors.isEmpty(); }));
        EXPECT_EQ(receiver->channelErrors.first().type, 3);
        EXPECT_EQ(receiver->channelErrors.first().code, GetParam().code);
    } else {
        ASSERT_TRUE(waitFor([&] { return !receiver->answers.isEmpty(); }));
        const auto& item = receiver->answers.first().second;
        EXPECT_EQ(receiver->answers.first().first, id);
        EXPECT_EQ(headerOf(item, "request_id"), "signed-badly");
        EXPECT_EQ(headerOf(item, "response_finished"), "true");
        EXPECT_NE(headerOf(item, "status"), "200");
        EXPECT_EQ(QJsonDocument::fromJson(item.body).object().value(QStringLiteral("code")).toInt(),
            GetParam().code);
    }
    // One answer for the cases with a request id and none for NoRequestId; the round trip that
    // follows must leave that number unchanged.
    const auto answered = receiver->answers.size();
    waitForGatewayFrames();
    EXPECT_EQ(receiver->answers.size(), answered) << "a refused request is never answered";
    EXPECT_EQ(server->counters().refusedPayloads, 1u);
    EXPECT_EQ(server->counters().sectionsSent, 1u) << "the probe's echo alone";
    EXPECT_EQ(manager->status(), kConnected) << "a refused payload does not cost the connection";
}

INSTANTIATE_TEST_SUITE_P(Cases, PushSdkRefusalTest,
    ::testing::Values(RefusalCase { "bad_signature", Signing::BadSignature, 40103 },
        RefusalCase { "bad_md5", Signing::BadMd5, 40102 },
        RefusalCase { "bad_access_id", Signing::BadAccessId, 40101 },
        RefusalCase { "no_request_id", Signing::NoRequestId, 40003 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PushSdkTest, UnregisterClosesAndStopsReconnecting)
{
    startGateway();
    connectUser();
    manager->unregisterAuth();
    // Checked without running the event loop: unregisterAuth() has to set and report status 0
    // before it returns.
    EXPECT_EQ(manager->status(), 0);
    EXPECT_EQ(receiver->statuses.last(), 0);
    // Restarting gives a reconnection something to reach and, as the check for 0 upgrades relies
    // on, starts the counters afresh, so the earlier connection is not counted.
    server->stop();
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    EXPECT_FALSE(statusLeaves(0));
    EXPECT_EQ(server->counters().upgrades, 0u) << "nothing connects after unregisterAuth";
}

TEST_F(PushSdkTest, UnregisterWhileWaitingToReconnectStopsTheRetries)
{
    startGateway();
    connectUser();
    server->stop();
    ASSERT_TRUE(waitFor([&] { return manager->status() == 6; }));
    ASSERT_FALSE(receiver->managerErrors.isEmpty());
    // When the retry that unregisterAuth() calls off was due, and as long again.
    const int dueMs = receiver->managerErrors.last().retryAfterMs;
    ASSERT_GT(dueMs, 0);
    manager->unregisterAuth();
    EXPECT_EQ(manager->status(), 0);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    // The real delay is known here, so the window follows it: a retry due after 800 ms, say, is
    // watched for during 1600 ms.
    EXPECT_FALSE(statusLeaves(0, 2 * dueMs));
    EXPECT_EQ(server->counters().upgrades, 0u);
    // The connector request comes before the upgrade, so 0 here shows that not even the first step
    // of a new connection was taken.
    EXPECT_EQ(server->counters().connectorRequests, 0u);
}

TEST_F(PushSdkTest, ReceiverDestroyedBeforeItsAnswersIsNeverCalled)
{
    startGateway();
    connectUser();
    ASSERT_NE(send(QStringLiteral("late"), QStringLiteral("chat"),
                  { { QStringLiteral("question"), QStringLiteral("q") },
                      { QStringLiteral("delay_ms"), 30 } }),
        0u);
    ASSERT_TRUE(waitFor([&] { return !receiver->answers.isEmpty(); }));
    receiver.reset(); // Qt drops its connections; the remaining sections must find nobody
    // One section came before the receiver was destroyed and the other two follow at 30 ms
    // intervals. Counting at the gateway is needed because no receiver is left to notice them; the
    // probe then makes sure they have reached the plug-in.
    ASSERT_TRUE(waitFor([&] { return server->counters().sectionsSent == 3; }));
    waitForGatewayFrames();
    EXPECT_EQ(manager->status(), kConnected);
}

TEST_F(PushSdkTest, ReleaseCutsEveryReceiverOffAndDestroysTheManager)
{
    startGateway();
    connectUser();
    // Separate from the main receiver, so that the manager's destruction can be observed
    // independently of the receiver being cut off.
    auto watcher = std::make_unique<PushTestReceiver>();
    // The leading 2 and 1 are the codes that Qt's SIGNAL() and SLOT() macros put before a
    // signature; written out by hand, they must match exactly for the connection to be made.
    manager->connectSignal("2destroyed()", watcher.get(), "1onManagerDestroyed()", 0);
    ASSERT_NE(send(QStringLiteral("pending"), QStringLiteral("chat"),
                  { { QStringLiteral("question"), QStringLiteral("q") },
                      { QStringLiteral("delay_ms"), 50 } }),
        0u);
    ASSERT_TRUE(waitFor([&] { return !receiver->answers.isEmpty(); }));
    // The receiver may still be told of the manager's destruction, so those calls are left out of
    // the count before and after the release.
    const int callsBefore = receiver->calls - receiver->destroyedCalls;
    manager->release();
    manager = nullptr;
    ASSERT_TRUE(waitFor([&] { return watcher->destroyedCalls == 1; }));
    // The connection went with the manager; what it had posted runs now.
    ASSERT_TRUE(settle());
    EXPECT_EQ(receiver->calls - receiver->destroyedCalls, callsBefore);

    // A new manager can be had and used afterwards.
    CloudNotifyManager* again = loadManager();
    // Held in a local that TearDown() does not know of, so it has to be released and settled here.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->status(), 0);
    again->release();
    EXPECT_TRUE(settle());
}

TEST_F(PushSdkTest, ReleasedChannelGetsNoMoreAnswers)
{
    startGateway();
    connectUser();
    ASSERT_NE(send(QStringLiteral("chan"), QStringLiteral("chat"),
                  { { QStringLiteral("question"), QStringLiteral("q") },
                      { QStringLiteral("delay_ms"), 50 } }),
        0u);
    ASSERT_TRUE(waitFor([&] { return !receiver->answers.isEmpty(); }));
    channel->disconnectReceiver(receiver.get(), nullptr);
    manager->releaseChannel(channel);
    channel = nullptr;
    const int answers = receiver->answers.size();
    // Two of the three sections are sent after the channel has gone. The probe then travels over
    // the same connection, which shows that releasing one channel leaves the manager usable.
    ASSERT_TRUE(waitFor([&] { return server->counters().sectionsSent == 3; }));
    waitForGatewayFrames();
    EXPECT_EQ(receiver->answers.size(), answers);
}

struct UrlCase
{
    const char* name;
    const char* url;
    int errorType;
};

class PushSdkUrlTest : public PushSdkTest, public ::testing::WithParamInterface<UrlCase>
{
};

// Needs no gateway: the registration fails inside registerAuth(), so status and error are checked
// without waiting. Type 5 stands for an address that may not be used, type 6 for an empty one.
TEST_P(PushSdkUrlTest, UnusableRegistrationFailsForGood)
{
    manager = loadManager();
    ASSERT_NE(manager, nullptr);
    receiver = std::make_unique<PushTestReceiver>();
    wireManager(manager, receiver.get());
    const AuthInfo info = authFor(GetParam().url);
    manager->registerAuth(&info);
    EXPECT_EQ(manager->status(), 1);
    ASSERT_EQ(receiver->managerErrors.size(), 1);
    EXPECT_EQ(receiver->managerErrors.first().type, GetParam().errorType);
    EXPECT_FALSE(statusLeaves(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, PushSdkUrlTest,
    ::testing::Values(UrlCase { "plain_http_remote", "http://192.0.2.1/api/v2/connectors", 5 },
        UrlCase { "other_scheme", "ftp://127.0.0.1/api/v2/connectors", 5 },
        UrlCase { "empty", "", 6 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PushSdkTest, GatewayWithUntrustedCertificateIsNeverUsed)
{
    auto config = gatewayConfig();
    // Certificate and key must be exchanged together, since the server needs a matching pair; only
    // the client's trust in them is meant to fail.
    config.certFile = certDir().toStdString() + "-untrusted/server.pem";
    config.keyFile = certDir().toStdString() + "-untrusted/server.key";
    startGateway(config);
    // Not connectUser(), which would wait for a connection that must not come about.
    registerUser();
    // The next attempt is refused too: the first one is over, and nothing it could have sent
    // past its handshake is still on its way.
    ASSERT_TRUE(waitFor([&] { return receiver->managerErrors.size() >= 2; }));
    EXPECT_EQ(receiver->managerErrors.first().type, 1);
    EXPECT_EQ(receiver->managerErrors.last().type, 1);
    EXPECT_NE(manager->status(), kConnected);
    EXPECT_EQ(server->counters().connectorRequests, 0u)
        << "no request passes a failed TLS handshake";
    EXPECT_EQ(server->counters().upgrades, 0u);
}

TEST_F(PushSdkTest, ShuffledAndDuplicatedSectionsAllArrive)
{
    startGateway();
    connectUser();
    const quint64 id = send(QStringLiteral("mixed"), QStringLiteral("chat"),
        { { QStringLiteral("question"), QStringLiteral("q") }, { QStringLiteral("sections"), 6 },
            { QStringLiteral("shuffle"), true }, { QStringLiteral("duplicate"), true },
            { QStringLiteral("seed"), 7 } });
    ASSERT_NE(id, 0u);
    // Six sections, each sent twice, make 12. The plug-in passes them on as they come; putting
    // them in order and dropping repeats is left to the receiver.
    ASSERT_TRUE(waitFor([&] { return answersFor(id).size() == 12; }));
    QList<int> order;
    QMap<int, int> seen;
    for (const auto& item : answersFor(id)) {
        const int seq = std::stoi(headerOf(item, "response_order_seq"));
        order.append(seq);
        ++seen[seq];
    }
    EXPECT_EQ(seen.size(), 6);
    for (int count : seen)
        EXPECT_EQ(count, 2);
    QList<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // Unshuffled pairs would arrive as 1, 1, 2, 2 and so on, equal to the sorted list. The fixed
    // seed keeps this check from failing by chance.
    EXPECT_NE(order, sorted) << "seed 7 gives a shuffled order";
}

TEST_F(PushSdkTest, ReleaseFromInsideAnAnswerSlotIsSafe)
{
    startGateway();
    connectUser();
    auto watcher = std::make_unique<PushTestReceiver>();
    manager->connectSignal("2destroyed()", watcher.get(), "1onManagerDestroyed()", 0);
    CloudNotifyManager* current = manager;
    // The manager is released while the plug-in is still delivering an answer. Clearing current
    // makes a further, unwanted answer count in the final check instead of causing a second
    // release, and clearing manager keeps TearDown() from releasing it again.
    receiver->onAnswer = [&] {
        if (current) {
            current->release();
            current = nullptr;
            manager = nullptr;
        }
    };
    ASSERT_NE(send(QStringLiteral("reentrant"), QStringLiteral("chat"),
                  { { QStringLiteral("question"), QStringLiteral("q") },
                      { QStringLiteral("sections"), 50 } }),
        0u);
    ASSERT_TRUE(waitFor([&] { return watcher->destroyedCalls == 1; }));
    ASSERT_TRUE(settle());
    EXPECT_EQ(receiver->answers.size(), 1) << "nothing reaches the receiver after release()";
}

TEST_F(PushSdkTest, UnregisterFromInsideTheConnectedStatusSlotIsSafe)
{
    startGateway();
    registerUser();
    // Set after registerUser() but still in time, because the connected status is reported only
    // once the event loop runs.
    receiver->onStatus = [&](int status) {
        if (status == kConnected)
            manager->unregisterAuth();
    };
    // Looks at the recorded statuses, not at status(): the slot has already set it back to 0 when
    // waitFor() checks, so waiting for kConnected there would time out.
    ASSERT_TRUE(waitFor([&] { return receiver->statuses.contains(kConnected); }));
    // The rest of the HELLO_ACK's handling ran after the slot returned, and what it posted now.
    ASSERT_TRUE(settle());
    EXPECT_EQ(manager->status(), 0);
    EXPECT_EQ(receiver->statuses.last(), 0);
    EXPECT_EQ(server->counters().upgrades, 1u) << "no reconnection after unregisterAuth";
}

TEST_F(PushSdkTest, GatewayRunAsAProcessFromTheCommandLine)
{
    trustTestCa();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file is closed when the lambda returns, so its content is on disk before the service
    // starts and reads it.
    auto writeFile = [&](const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    writeFile(
        QStringLiteral("users.ini"), QByteArray("[users]\n") + kUser + " = " + kSession + "\n");
    writeFile(QStringLiteral("access-id"), QByteArray(kAccessId) + "\n");
    writeFile(QStringLiteral("sign-key"), QByteArray(kSignKey) + "\n");
    const QString portFile = dir.filePath(QStringLiteral("port"));

    // Declared after dir and so destroyed before it: the process has ended by the time the
    // directory is removed, even when an assertion leaves the test early.
    QProcess process;
    // Merges standard error into standard output, so the search for secrets below covers both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Port 0 lets the system choose a free port, and the service writes the one it got to the port
    // file. The access id, sign key and session are passed in files, which keeps them out of the
    // process's argument list.
    process.start(QStringLiteral(ZOAI_REFSERVICE_BIN),
        { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--cert"),
            certDir() + QStringLiteral("/server.pem"), QStringLiteral("--key"),
            certDir() + QStringLiteral("/server.key"), QStringLiteral("--users"),
            dir.filePath(QStringLiteral("users.ini")), QStringLiteral("--access-id-file"),
            dir.filePath(QStringLiteral("access-id")), QStringLiteral("--sign-key-file"),
            dir.filePath(QStringLiteral("sign-key")), QStringLiteral("--port-file"), portFile });
    ASSERT_TRUE(process.waitForStarted(5000));
    ASSERT_TRUE(waitFor([&] { return QFile::exists(portFile); }, 10000))
        << process.readAll().constData();
    QFile file(portFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // trimmed() removes a line end; toInt() gives 0 for unreadable text, which the next assertion
    // catches.
    const int port = file.readAll().trimmed().toInt();
    ASSERT_GT(port, 0);

    manager = loadManager();
    ASSERT_NE(manager, nullptr);
    receiver = std::make_unique<PushTestReceiver>();
    wireManager(manager, receiver.get());
    channel = manager->createChannel(kBusinessId);
    ASSERT_TRUE(wireChannel(channel, receiver.get()));
    const AuthInfo info
        = authFor("https://127.0.0.1:" + std::to_string(port) + "/api/v2/connectors");
    manager->registerAuth(&info);
    ASSERT_TRUE(waitFor([&] { return manager->status() == kConnected; }));
    const quint64 id = send(QStringLiteral("proc"), QStringLiteral("echo"),
        { { QStringLiteral("text"), QStringLiteral("hi") } });
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(waitFor([&] { return !answersFor(id).isEmpty(); }));
    EXPECT_EQ(contentOf(answersFor(id).first()), QStringLiteral("hi"));

    // On Unix this sends SIGTERM. The service has to handle it and exit with 0; being ended by the
    // signal would not count as a normal exit.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(5000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // Holds the output of the whole run, since the readAll() in the message above is evaluated
    // only when that assertion fails.
    const QByteArray output = process.readAll();
    for (const char* secret : { kAccessId, kSignKey, kSession })
        EXPECT_FALSE(output.contains(secret)) << "the service printed a secret";
    ASSERT_TRUE(waitFor([&] { return manager->status() == 6; }))
        << "the plug-in noticed the gateway going";
}

} // namespace
