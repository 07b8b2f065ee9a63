// What happens when a request's timer fires, and how long the timer waits.
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"

#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

using namespace enginetest;

namespace {

// Exercises how a request ends when its timer fires, for the long connection and for HTTP. A
// request is either handed to a fake transport through request() or merely entered through
// registerRequest(); then the event loop fires its timer, or a test calls onRequestTimeout()
// itself. The outcome is read from the Recorder, and a late answer fed to onAgentMessage() shows
// whether a snapshot was kept. Captured events pile up, so tests clear them before counting late
// answers.
ZoAiChat::RequestInfo requestNamed(const QString& id, bool useHttp)
{
    ZoAiChat::RequestInfo request;
    request.requestId = id;
    request.action = QStringLiteral("chat");
    request.header["component"] = "writer";
    request.useHttp = useHttp;
    return request;
}

// The HTTP keys go in only for HTTP requests. They must name a valid method and path, or request()
// refuses the request with 60005 and no timer path is reached.
QJsonObject paramsFor(const QString& id, bool useHttp, int timeoutMs)
{
    QJsonObject params { { QStringLiteral("request_id"), id },
        { QStringLiteral("component"), QStringLiteral("writer") },
        { QStringLiteral("timeout_ms"), timeoutMs } };
    if (useHttp) {
        params.insert(QStringLiteral("use_http"), true);
        params.insert(QStringLiteral("api_path"), QStringLiteral("/v1/chat"));
        params.insert(QStringLiteral("api_method"), QStringLiteral("post"));
    }
    return params;
}

// The engine reaches a fake agent, connected or not, and a FakeNetwork whose replies never answer.
class Timeouts : public HostFixture
{
protected:
    // Declared before the engine, which gets its address, so that it is destroyed after the
    // engine.
    FakePushAgent agent;
    ZoAiChatClientImpl engine { nullptr, fakeTransports(&agent) };
    Recorder recorder;

    /// A request handed to its road: the connected agent, or the network.
    void send(const QString& id, bool useHttp, int timeoutMs,
        std::function<bool(QJsonValue, bool)> callback = {})
    {
        // Without a connected agent the request would wait in the send buffer, and its timeout
        // would give 401 instead of 500.
        if (!useHttp)
            agent.connectNow();
        engine.request("ev", "chat", paramsFor(id, useHttp, timeoutMs), QJsonObject(),
            callback ? std::move(callback) : recorder.callback());
        // Read before the event loop runs again, so the record is still there even with a timeout
        // of 0.
        EXPECT_EQ(recordOf(engine, id).transportState, 1u) << id.toStdString();
    }
    /// The "timeout" receive events of the request: its late answer found a snapshot.
    static int lateAnswersReported(const QString& id)
    {
        int n = 0;
        // Counts everything captured since the last clearCapturedEvents(). Each match adds 1,
        // because the comparison yields a bool.
        for (const ZoCapturedEvent& e : events(QStringLiteral("copilot_sdkreceive")))
            n += e.fields.value(QStringLiteral("status")) == QLatin1String("timeout")
                && e.fields.value(QStringLiteral("request_id")) == id;
        return n;
    }
};

// The rows cross the two roads with sent and not sent. Handing over changes the long connection's
// code from 401 to 500, while HTTP gives 60007 either way. On both roads a snapshot is kept only
// for a request that was sent.
struct TimeoutCase
{
    // Becomes part of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char* name;
    bool useHttp;
    bool sent; ///< handed to its road before the timer fires
    int code;
    const char* msg;
    bool cached; ///< kept for a late answer
};

class RequestTimeout : public Timeouts, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(RequestTimeout, EndsTheRequestWithTheErrorOfItsRoad)
{
    const TimeoutCase& c = GetParam();
    const QString id = QStringLiteral("t1");
    if (c.sent)
        send(id, c.useHttp, 0);
    else
        engine.registerRequest(requestNamed(id, c.useHttp), recorder.callback(), 0);

    ASSERT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 5000));
    // Gives a second delivery the chance to show up before the count is checked.
    zoai::test::spin(5);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].result, QJsonValue(errorResult(c.code, c.msg)));
    EXPECT_TRUE(recorder.calls[0].finished);
    EXPECT_FALSE(registered(engine, id));

    // Kept for a late answer: it is reported with what the request was, and reaches no one.
    ZoHostRuntime::clearCapturedEvents();
    // The timeout itself reports a receive event. The list was cleared above so that first() below
    // is the event of the late answer.
    engine.onAgentMessage(lateAnswer(id));
    // An assertion that stops the test, because first() must not be called on an empty list.
    ASSERT_EQ(lateAnswersReported(id), c.cached ? 1 : 0);
    EXPECT_EQ(recorder.calls.size(), 1u);
    if (c.cached) {
        const ZoCapturedEvent late = events(QStringLiteral("copilot_sdkreceive")).first();
        EXPECT_EQ(late.fields.value(QStringLiteral("component")), QStringLiteral("writer"));
        EXPECT_EQ(late.fields.value(QStringLiteral("use_http")),
            c.useHttp ? QStringLiteral("1") : QStringLiteral("0"));
        // A snapshot from before the error: the event's error is the late answer's (none).
        EXPECT_EQ(late.fields.value(QStringLiteral("error_code")), QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, RequestTimeout,
    ::testing::Values(TimeoutCase { "long_connection_before_hand_over", false, false, 401,
                          "The user is not connected to the server", false },
        TimeoutCase {
            "long_connection_after_hand_over", false, true, 500, "wait response timeout", true },
        TimeoutCase { "http_not_sent", true, false, 60007, "wait response timeout", false },
        TimeoutCase { "http_sent", true, true, 60007, "wait response timeout", true }),
    [](const ::testing::TestParamInfo<TimeoutCase>& row) { return std::string(row.param.name); });

// The agent is never connected here, so the error is the 401 of a request that was not handed
// over.
TEST_F(Timeouts, ZeroTimeoutFiresOnTheNextTurnOfTheEventLoop)
{
    engine.request("ev", "chat",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("z") },
            { QStringLiteral("timeout_ms"), 0 } },
        QJsonObject(), recorder.callback());
    // A timeout of 0 still needs the event loop: request() returns with the request registered and
    // the callback not yet called.
    EXPECT_TRUE(recorder.calls.empty());
    ASSERT_TRUE(registered(engine, QStringLiteral("z")));
    EXPECT_EQ(recordOf(engine, QStringLiteral("z")).timer->interval(), 0);
    EXPECT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 1000));
    EXPECT_EQ(recorder.calls[0].result,
        QJsonValue(errorResult(401, "The user is not connected to the server")));
}

TEST_F(Timeouts, NegativeTimeoutStillEndsTheRequest)
{
    engine.request("ev", "chat",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("n") },
            { QStringLiteral("timeout_ms"), -30 } },
        QJsonObject(), recorder.callback());
    // The log shows the timeout as given, -30, not a corrected value. The component is empty and
    // use_http is 0 because the parameters leave them out.
    EXPECT_TRUE(logged(info(QStringLiteral(
        "ZoAiChatClientImpl::request request_id: [n] event_type: [ev] action: [chat] component: [] "
        "timeout_ms: [-30] use_http: [0] http_api: [ ]"))));
    EXPECT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 1000));
    EXPECT_TRUE(recorder.calls[0].finished);
}

struct DefaultCase
{
    const char* name;
    QJsonObject params;
    int interval;
};

class DefaultTimeout : public HostFixture, public ::testing::WithParamInterface<DefaultCase>
{
};

TEST_P(DefaultTimeout, WaitsTheDefaultOrTheGivenTime)
{
    FakePushAgent agent; // not connected: the request waits in the send buffer
    ZoAiChatClientImpl engine(nullptr, fakeTransports(&agent));
    Recorder recorder;
    // A copy, since the parameter is const and the request id has to be added.
    QJsonObject params = GetParam().params;
    params.insert(QStringLiteral("request_id"), QStringLiteral("d"));
    engine.request("ev", "chat", params, QJsonObject(), recorder.callback());
    ASSERT_TRUE(registered(engine, QStringLiteral("d")));
    const ZoAiChat::StreamInfo& record = recordOf(engine, QStringLiteral("d"));
    EXPECT_EQ(record.timer->interval(), GetParam().interval);
    // The timer runs from acceptance on, even while a long-connection request still waits in the
    // send buffer.
    EXPECT_TRUE(record.timer->isActive());
    EXPECT_TRUE(record.timer->isSingleShot());
}

const QJsonObject kHttp { { QStringLiteral("use_http"), true },
    { QStringLiteral("api_path"), QStringLiteral("/v1/chat") },
    { QStringLiteral("api_method"), QStringLiteral("post") } };

// Takes the object by value, so kHttp itself stays unchanged for the other rows.
QJsonObject with(QJsonObject base, const char* key, const QJsonValue& value)
{
    base.insert(QString::fromUtf8(key), value);
    return base;
}

// Without a usable timeout the long connection waits 5000 ms and HTTP 150000 ms. The text "100" is
// not converted and 1.5 is not cut to 1: both count as no timeout given.
INSTANTIATE_TEST_SUITE_P(Engine, DefaultTimeout,
    ::testing::Values(DefaultCase { "long_connection_default", QJsonObject(), 5000 },
        DefaultCase { "http_default", kHttp, 150000 },
        DefaultCase { "given", QJsonObject { { QStringLiteral("timeout_ms"), 1234 } }, 1234 },
        DefaultCase { "http_given", with(kHttp, "timeout_ms", 777), 777 },
        DefaultCase { "mistyped_is_default",
            QJsonObject { { QStringLiteral("timeout_ms"), QStringLiteral("100") } }, 5000 },
        DefaultCase {
            "fraction_is_default", QJsonObject { { QStringLiteral("timeout_ms"), 1.5 } }, 5000 }),
    [](const ::testing::TestParamInfo<DefaultCase>& row) { return std::string(row.param.name); });

TEST_F(Timeouts, HttpTimeoutAbandonsTheReplyInFlight)
{
    const QString id = QStringLiteral("h");
    send(id, true, 60000); // its reply never answers
    // A QPointer turns null when its object is destroyed, which is how the test sees that the
    // reply is gone.
    QPointer<QNetworkReply> reply = recordOf(engine, id).reply;
    ASSERT_FALSE(reply.isNull());
    // Called directly, so the test need not wait out the 60 seconds. The error is delivered before
    // the call returns; the reply may need further turns of the event loop to be deleted.
    engine.onRequestTimeout(id);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(zoai::test::waitFor([&] { return reply.isNull(); }, 2000));
}

TEST_F(Timeouts, RecentTimeoutsKeepAtMostOneHundred)
{
    for (int i = 0; i < 150; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        // Each request has to be handed over first, since one that was not sent leaves no snapshot
        // to count.
        send(id, false, 60000);
        engine.onRequestTimeout(id);
    }
    EXPECT_TRUE(engine.requestIds().isEmpty());
    // The 100 latest are kept, the oldest went first.
    ZoHostRuntime::clearCapturedEvents();
    int kept = 0;
    for (int i = 0; i < 150; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        engine.onAgentMessage(lateAnswer(id));
        // The filter by id makes each request add 1 or 0, although the events of the earlier ones
        // are still in the list.
        kept += lateAnswersReported(id);
    }
    // Of c0 to c149 the first 50 were pushed out, so c49 is the last one lost and c50 the oldest
    // one kept.
    EXPECT_EQ(kept, 100);
    EXPECT_EQ(lateAnswersReported(QStringLiteral("c49")), 0);
    EXPECT_EQ(lateAnswersReported(QStringLiteral("c50")), 1);
    EXPECT_EQ(lateAnswersReported(QStringLiteral("c149")), 1);
}

TEST_F(Timeouts, SnapshotForLateAnswersDoesNotKeepTheCallback)
{
    // The callback holds the client's delivery target: kept in the snapshot, it would live until
    // the engine goes, after the client's thread may have ended.
    auto held = std::make_shared<int>(0);
    // Watches without owning. The pointer is then moved into the callback, so the number lives
    // exactly as long as some copy of that callback does.
    const std::weak_ptr<int> watch = held;
    bool finished = false;
    send(QStringLiteral("late"), false, 0,
        [held = std::move(held), &finished](QJsonValue, bool last) {
            finished = last;
            return false;
        });
    ASSERT_TRUE(zoai::test::waitFor([&] { return finished; }, 5000));
    EXPECT_TRUE(watch.expired());
    ZoHostRuntime::clearCapturedEvents();
    engine.onAgentMessage(lateAnswer(QStringLiteral("late")));
    EXPECT_EQ(lateAnswersReported(QStringLiteral("late")), 1); // the snapshot was there
}

TEST_F(Timeouts, TimeoutOfAnUnknownRequestDoesNothing)
{
    engine.onRequestTimeout(QStringLiteral("nobody"));
    // A late answer that goes unreported shows that the timeout left no snapshot for an id it did
    // not know.
    engine.onAgentMessage(lateAnswer(QStringLiteral("nobody")));
    EXPECT_EQ(lateAnswersReported(QStringLiteral("nobody")), 0);
}

TEST_F(Timeouts, ReRegisteringAnIdFiresItsTimeoutOnce)
{
    const QString id = QStringLiteral("again");
    Recorder first;
    // With 60 seconds to go, this timer cannot be what ends the first request during the test.
    engine.registerRequest(requestNamed(id, false), first.callback(), 60000);
    engine.registerRequest(requestNamed(id, false), recorder.callback(), 0);
    EXPECT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 1000));
    // Long enough for a second firing of the 0 ms timeout to be noticed.
    zoai::test::spin(20);
    // The first request ended when it was replaced; its timer is gone with it.
    ASSERT_EQ(first.calls.size(), 1u);
    // The result wraps the error in "data", so the code sits one level down.
    EXPECT_EQ(first.calls[0]
                  .result.toObject()[QStringLiteral("data")]
                  .toObject()[QStringLiteral("code")]
                  .toInt(),
        60011);
    EXPECT_EQ(recorder.calls.size(), 1u);
}

} // namespace
