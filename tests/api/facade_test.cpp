// The client boundary as a caller sees it: results on the home thread, immediate errors, the
// shared engine and its lifetime, and input the boundary must survive.
#include "api/sharedengine.h"
#include "engine/zoaichatclientimpl.h"
#include "homethread.h"
#include "push/zoaipushbizsdk.h"
#include "support/eventloop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;
using zoai::test::waitFor;

namespace {

// Drives the exported create, request and destroy calls, mainly with HTTP parameters that the
// client refuses with code 60005, so an answer needs no server. Callbacks record what they get,
// and the tests then compare count, code and thread. A client made on the application thread
// answers inside request(); one made on a HomeThread answers only after the application loop has
// run, which waitFor and spin provide. liveEngine() watches the shared engine without keeping it
// alive.
QJsonObject invalidHttpParams()
{
    return QJsonObject { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/x/y") },
        { QStringLiteral("api_method"), QStringLiteral("put") } };
}

// Reads data.code from a result. A value of another shape yields empty objects on the way and ends
// as 0, so a malformed result cannot pass for 60005.
int codeOf(const QJsonValue& result)
{
    return result.toObject()
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("code"))
        .toInt();
}

// One index across the three lists describes one callback call. Tests read the lists without the
// lock only after count() has shown that the call was recorded.
struct Received
{
    std::mutex mutex;
    QList<QJsonValue> results;
    QList<bool> finished;
    QList<QThread*> threads;

    void add(const QJsonValue& v, bool f)
    {
        // All three appends happen under one lock, so a count of 1 means that finished[0] and
        // threads[0] exist too.
        std::lock_guard<std::mutex> lock(mutex);
        results.append(v);
        finished.append(f);
        // Records the thread that runs the callback, so add() has to be called from inside the
        // callback itself.
        threads.append(QThread::currentThread());
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

QPointer<ZoAiChatClientImpl> liveEngine()
{
    ZoAiPushBizSdk* holder = ZoAiPushBizSdk::instance();
    if (!holder)
        return nullptr;
    // The strong reference lasts only for this statement. The returned QPointer does not own the
    // engine and turns null when it is deleted.
    return holder->engine.toStrongRef().data();
}

} // namespace

TEST(ClientBoundary, ImmediateErrorArrivesBeforeRequestReturnsOnTheApplicationThread)
{
    IZoAiChatClient* client = CreateChatClient();
    Received got;
    client->request("chat", "ask", invalidHttpParams(), QJsonValue(), [&](QJsonValue v, bool f) {
        got.add(v, f);
        return false;
    });
    // No event loop has run since request(), so a count of 1 shows that the result came during the
    // call. ASSERT stops the test here because the lines below index the lists.
    ASSERT_EQ(got.count(), 1);
    EXPECT_EQ(codeOf(got.results[0]), 60005);
    EXPECT_EQ(got.results[0]
                  .toObject()
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("msg"))
                  .toString(),
        QStringLiteral("use HTTP but method or path is invalid"));
    EXPECT_TRUE(got.finished[0]);
    EXPECT_EQ(got.threads[0], QCoreApplication::instance()->thread());
    DestroyChatClient(client);
}

TEST(ClientBoundary, ResultsArriveOnTheHomeThread)
{
    HomeThread home;
    IZoAiChatClient* client = nullptr;
    Received got;
    home.run([&] { client = CreateChatClient(); });
    // A request from yet another thread still answers on the client's home thread.
    std::thread caller([&] {
        client->request(
            "chat", "ask", invalidHttpParams(), QJsonValue(), [&](QJsonValue v, bool f) {
                got.add(v, f);
                return false;
            });
    });
    caller.join();
    ASSERT_TRUE(waitFor([&] { return got.count() == 1; }));
    // Three threads take part: the caller, the application thread and the home thread. Only the
    // last may run the callback.
    EXPECT_EQ(got.threads[0], home.thread());
    EXPECT_EQ(codeOf(got.results[0]), 60005);
    EXPECT_TRUE(got.finished[0]);
    // run() blocks until the client is gone, and this must happen before got, which the callback
    // holds by reference, leaves scope.
    home.run([&] { DestroyChatClient(client); });
}

TEST(ClientBoundary, ClientOnAnotherThreadObtainsTheEngineWhenTheApplicationLoopRuns)
{
    HomeThread home;
    IZoAiChatClient* client = nullptr;
    Received got;
    home.run([&] {
        client = CreateChatClient();
        // Made right after creation, before the application thread has run anything.
        client->request(
            "chat", "ask", invalidHttpParams(), QJsonValue(), [&](QJsonValue v, bool f) {
                got.add(v, f);
                return false;
            });
    });
    // run() kept the application thread blocked, so its loop had no chance to create the engine or
    // answer the request.
    EXPECT_EQ(got.count(), 0);
    ASSERT_TRUE(waitFor([&] { return got.count() == 1; }));
    EXPECT_FALSE(liveEngine().isNull());
    home.run([&] { DestroyChatClient(client); });
}

TEST(ClientBoundary, TwoClientsShareOneEngineAndTheLastOneDeletesIt)
{
    IZoAiChatClient* a = CreateChatClient();
    QPointer<ZoAiChatClientImpl> engine = liveEngine();
    ASSERT_FALSE(engine.isNull());
    IZoAiChatClient* b = CreateChatClient();
    EXPECT_EQ(liveEngine(), engine);

    DestroyChatClient(a);
    // Gives a deletion queued by mistake the time to happen, so that the next check would notice
    // it.
    zoai::test::spin(20);
    ASSERT_FALSE(engine.isNull());

    // b's requests are not disturbed by a's destruction.
    Received got;
    b->request("chat", "ask", invalidHttpParams(), QJsonValue(), [&](QJsonValue v, bool f) {
        got.add(v, f);
        return false;
    });
    EXPECT_EQ(got.count(), 1);

    DestroyChatClient(b);
    // The deletion may come through the event loop and not inside DestroyChatClient(), hence the
    // wait.
    EXPECT_TRUE(waitFor([&] { return engine.isNull(); }));
}

TEST(ClientBoundary, LastReferenceReleasedOnAnotherThreadDestroysTheEngineOnTheApplicationThread)
{
    HomeThread home;
    IZoAiChatClient* client = nullptr;
    home.run([&] { client = CreateChatClient(); });
    // The client was created on another thread, so the engine appears only once the application
    // loop has run.
    ASSERT_TRUE(waitFor([&] { return !liveEngine().isNull(); }));
    QPointer<ZoAiChatClientImpl> engine = liveEngine();
    std::atomic<QThread*> destroyedOn { nullptr };
    // Connected without a context object, the lambda runs directly in the thread that emits
    // destroyed(), which is the thread deleting the engine.
    QObject::connect(
        engine.data(), &QObject::destroyed, [&] { destroyedOn = QThread::currentThread(); });

    home.run([&] { DestroyChatClient(client); });
    // The stored thread pointer doubles as the flag that destruction has happened.
    ASSERT_TRUE(waitFor([&] { return destroyedOn.load() != nullptr; }));
    EXPECT_EQ(destroyedOn.load(), QCoreApplication::instance()->thread());
}

TEST(ClientBoundary, NullTextsAndNullClientAreAccepted)
{
    DestroyChatClient(nullptr);
    IZoAiChatClient* client = CreateChatClient();
    Received got;
    client->request(nullptr, nullptr, invalidHttpParams(), QJsonValue(), [&](QJsonValue v, bool f) {
        got.add(v, f);
        return false;
    });
    EXPECT_EQ(got.count(), 1);
    DestroyChatClient(client);
}

TEST(ClientBoundary, EmptyCallbackIsDroppedWithoutCrashing)
{
    IZoAiChatClient* client = CreateChatClient();
    // The refused parameters make sure there is a result to deliver, and calling an empty
    // std::function would throw.
    client->request("chat", "ask", invalidHttpParams(), QJsonValue(), {});
    zoai::test::spin(10);
    DestroyChatClient(client);
}

TEST(ClientBoundary, ParamsThatAreNotObjectsDoNotCrash)
{
    IZoAiChatClient* client = CreateChatClient();
    const QList<QJsonValue> odd { QJsonValue(), QJsonValue(42),
        QJsonValue(QStringLiteral("use_http")), QJsonArray { 1, 2 }, QJsonValue(true) };
    // A plain int is enough: the client is created on the application thread, so its callbacks run
    // there as well.
    int finals = 0;
    for (const QJsonValue& params : odd)
        client->request("chat", "ask", params, params, [&](QJsonValue, bool f) {
            finals += f ? 1 : 0;
            return false;
        });
    // Each of them still ends with exactly one final result (at the latest by its time-out).
    EXPECT_TRUE(waitFor([&] { return finals == odd.size(); }, 20000));
    DestroyChatClient(client);
}

TEST(ClientBoundary, AnswersForADestroyedClientAreDropped)
{
    HomeThread home;
    IZoAiChatClient* client = nullptr;
    std::atomic<int> calls { 0 };
    home.run([&] {
        client = CreateChatClient();
        client->request("chat", "ask", invalidHttpParams(), QJsonValue(), [&](QJsonValue, bool) {
            ++calls;
            return false;
        });
        // Destroyed before the application thread has even seen the request.
        DestroyChatClient(client);
    });
    // Lets the application thread handle the request left behind by the destroyed client.
    zoai::test::spin(50);
    // An empty blocking call returns only after the events queued earlier on the home thread have
    // run, so a stray delivery would be counted by now.
    home.run([] {});
    EXPECT_EQ(calls.load(), 0);
}
