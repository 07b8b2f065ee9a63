// Requests made once the application's event loop has ended, after the first exec() and after a
// second one. The loop's end gives the push registration back for the rest of the process; the
// clients and their engine stay. So an HTTP request is carried out when a loop runs again, and a
// long-connection request ends at once with "not connected"; of those in flight when the loop
// ended, HTTP ones go on and long-connection ones get their time-out's error once a loop runs.
// None may go without its final result.
#include "homethread.h"
#include "host/zohostprofile.h"
#include "loopbackhttpserver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <mutex>
#include <zoaichatclient/IZoAiChatClient.h>

using zoai::test::HomeThread;

namespace {

const QByteArray kAnswer
    = R"({"code":0,"data":{"content":"ok","content_seq":1,"msg_finished":true}})";

/// The final results of one client's requests, with the thread each arrived on.
struct Finals
{
    std::mutex mutex;
    QList<int> codes;
    QList<QThread*> threads;

    std::function<bool(QJsonValue, bool)> callback()
    {
        return [this](QJsonValue result, bool finished) {
            if (finished) {
                std::lock_guard<std::mutex> lock(mutex);
                codes.append(result.toObject()
                                 .value(QLatin1String("data"))
                                 .toObject()
                                 .value(QLatin1String("code"))
                                 .toInt());
                threads.append(QThread::currentThread());
            }
            return false;
        };
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return codes.size();
    }
};

/// Runs QCoreApplication::exec() until done() holds (checked every few milliseconds) or 20 s have
/// passed, then lets it return, as a host's loop ends. Returns done().
bool runLoopUntil(const std::function<bool()>& done)
{
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done())
            QCoreApplication::quit();
    });
    poll.start(5);
    QTimer::singleShot(20000, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    return done();
}

QJsonObject httpParams()
{
    return QJsonObject { { QStringLiteral("use_http"), true },
        { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
        { QStringLiteral("api_method"), QStringLiteral("post") },
        { QStringLiteral("privatization"), true }, { QStringLiteral("timeout_ms"), 20000 } };
}

QJsonObject longConnParams(int timeoutMs)
{
    return QJsonObject { { QStringLiteral("timeout_ms"), timeoutMs } };
}

const QJsonObject kQuestion { { QStringLiteral("question"), QStringLiteral("still there?") } };

} // namespace

TEST(RequestsAfterTheLoopEnds, HttpWorksWhenALoopRunsAgainAndTheLongConnectionFailsAtOnce)
{
    httptest::LoopbackHttpServer server;
    // A question "hold" gets its answer's head at once and its body once released.
    server.responder = [](const httptest::RawRequest& request) {
        if (!request.body.contains("\"hold\""))
            return httptest::RawReply::text(
                200, kAnswer, { { "Content-Type", "application/json" } });
        httptest::RawReply reply;
        reply.pieces.append({ "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: "
                + QByteArray::number(kAnswer.size()) + "\r\n\r\n",
            false });
        reply.thenHeld(kAnswer);
        return reply;
    };
    ASSERT_TRUE(server.start());
    ZoHostProfile::instance().setValue(QStringLiteral("domains/aiapichatserver"), server.baseUrl());

    HomeThread home;
    IZoAiChatClient* here = CreateChatClient(); // home: the application thread
    IZoAiChatClient* there = nullptr;
    home.run([&] { there = CreateChatClient(); });

    // After the first loop of this case ends, and after a second one.
    for (const int loops : { 1, 2 }) {
        SCOPED_TRACE(testing::Message() << loops << " loop(s) ended");
        // Both roads in use while each loop runs, so that the registration and the agent are
        // there when it ends. Without a push SDK the long-connection request waits for its
        // time-out, and the loop ends before that.
        std::list<Finals> inFlight;
        Finals held;
        for (int loop = 0; loop < loops; ++loop) {
            Finals http;
            const int asked = server.requests.size();
            here->request("chat", "chat", httpParams(), kQuestion, http.callback());
            here->request("chat", "chat", longConnParams(1000), kQuestion,
                inFlight.emplace_back().callback());
            // The last loop also ends with an HTTP request in flight, its answer held back.
            const bool last = loop == loops - 1;
            if (last)
                here->request("chat", "chat", httpParams(),
                    QJsonObject { { QStringLiteral("question"), QStringLiteral("hold") } },
                    held.callback());
            ASSERT_TRUE(runLoopUntil([&] {
                return http.count() == 1 && server.requests.size() == asked + (last ? 2 : 1);
            }));
            EXPECT_EQ(http.codes.value(0), 0);
        }
        EXPECT_EQ(held.count(), 0);
        server.release();

        Finals hereHttp, thereHttp, hereLong, thereLong;
        here->request("chat", "chat", longConnParams(20000), kQuestion, hereLong.callback());
        // No loop runs: the error is there before request() returns.
        ASSERT_EQ(hereLong.count(), 1);
        EXPECT_EQ(hereLong.codes.value(0), 401);
        here->request("chat", "chat", httpParams(), kQuestion, hereHttp.callback());
        home.run([&] {
            there->request("chat", "chat", httpParams(), kQuestion, thereHttp.callback());
            there->request("chat", "chat", longConnParams(20000), kQuestion, thereLong.callback());
        });
        EXPECT_EQ(hereHttp.count(), 0);

        // Once a loop runs again, each has its one final result on its own home thread, the
        // long-connection one without waiting for its time-out.
        ASSERT_TRUE(runLoopUntil([&] {
            return hereHttp.count() == 1 && thereHttp.count() == 1 && thereLong.count() == 1
                && held.count() == 1
                && std::all_of(
                    inFlight.begin(), inFlight.end(), [](Finals& f) { return f.count() == 1; });
        }));
        EXPECT_EQ(hereHttp.codes.value(0), 0);
        EXPECT_EQ(thereHttp.codes.value(0), 0);
        EXPECT_EQ(thereLong.codes.value(0), 401);
        EXPECT_EQ(hereHttp.threads.value(0), QCoreApplication::instance()->thread());
        EXPECT_EQ(thereHttp.threads.value(0), home.thread());
        EXPECT_EQ(thereLong.threads.value(0), home.thread());
        EXPECT_EQ(hereLong.count(), 1);
        // In flight when a loop ended: the HTTP answer, and the long connection's time-out
        // error, once a loop ran again.
        EXPECT_EQ(held.codes.value(0), 0);
        for (Finals& f : inFlight)
            EXPECT_EQ(f.codes.value(0), 401);
    }
    home.run([&] { DestroyChatClient(there); });
    DestroyChatClient(here);
}
