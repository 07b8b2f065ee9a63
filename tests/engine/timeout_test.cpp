// What happens when a request's timer fires, and how long the timer waits.
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"

#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

using namespace enginetest;

namespace {

ZoAiChat::RequestInfo requestNamed(const QString& id, bool useHttp)
{
    ZoAiChat::RequestInfo request;
    request.requestId = id;
    request.action = QStringLiteral("chat");
    request.header["component"] = "writer";
    request.useHttp = useHttp;
    return request;
}

struct TimeoutCase
{
    const char* name;
    bool useHttp;
    quint32 transportState;
    int code;
    const char* msg;
    bool cached; ///< kept for a late answer
};

class RequestTimeout : public HostFixture, public ::testing::WithParamInterface<TimeoutCase>
{
};

TEST_P(RequestTimeout, EndsTheRequestWithTheErrorOfItsRoad)
{
    const TimeoutCase& c = GetParam();
    ZoAiChatClientImpl engine(nullptr);
    Recorder recorder;
    const QString id = QStringLiteral("t1");
    engine.registerRequest(requestNamed(id, c.useHttp), recorder.callback(), 0);
    engine.streams[id].transportState = c.transportState;

    ASSERT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 5000));
    zoai::test::spin(5);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].result, QJsonValue(errorResult(c.code, c.msg)));
    EXPECT_TRUE(recorder.calls[0].finished);
    EXPECT_FALSE(engine.streams.contains(id));
    EXPECT_EQ(engine.recentTimeouts.contains(id), c.cached);
    if (c.cached) {
        EXPECT_EQ(engine.recentTimeouts.object(id)->transportState, c.transportState);
        // A snapshot from before the error.
        EXPECT_TRUE(engine.recentTimeouts.object(id)->error.isNull());
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, RequestTimeout,
    ::testing::Values(TimeoutCase { "long_connection_before_hand_over", false, 0, 401,
                          "The user is not connected to the server", false },
        TimeoutCase {
            "long_connection_after_hand_over", false, 1, 500, "wait response timeout", true },
        TimeoutCase { "http_not_sent", true, 0, 60007, "wait response timeout", false },
        TimeoutCase { "http_sent", true, 1, 60007, "wait response timeout", true }),
    [](const ::testing::TestParamInfo<TimeoutCase>& row) { return std::string(row.param.name); });

class Timeouts : public HostFixture
{
protected:
    ZoAiChatClientImpl engine { nullptr };
    Recorder recorder;
};

TEST_F(Timeouts, ZeroTimeoutFiresOnTheNextTurnOfTheEventLoop)
{
    engine.agentSeamForTesting = ZoAiChatClientImpl::AgentSeam::Present;
    engine.request("ev", "chat",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("z") },
            { QStringLiteral("timeout_ms"), 0 } },
        QJsonObject(), recorder.callback());
    EXPECT_TRUE(recorder.calls.empty());
    ASSERT_TRUE(engine.streams.contains(QStringLiteral("z")));
    EXPECT_EQ(engine.streams[QStringLiteral("z")].timer->interval(), 0);
    EXPECT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 1000));
    EXPECT_EQ(recorder.calls[0].result,
        QJsonValue(errorResult(401, "The user is not connected to the server")));
}

TEST_F(Timeouts, NegativeTimeoutStillEndsTheRequest)
{
    engine.agentSeamForTesting = ZoAiChatClientImpl::AgentSeam::Present;
    engine.request("ev", "chat",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("n") },
            { QStringLiteral("timeout_ms"), -30 } },
        QJsonObject(), recorder.callback());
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
    ZoAiChatClientImpl engine(nullptr);
    engine.agentSeamForTesting = ZoAiChatClientImpl::AgentSeam::Present;
    Recorder recorder;
    QJsonObject params = GetParam().params;
    params.insert(QStringLiteral("request_id"), QStringLiteral("d"));
    engine.request("ev", "chat", params, QJsonObject(), recorder.callback());
    ASSERT_TRUE(engine.streams.contains(QStringLiteral("d")));
    const ZoAiChat::StreamInfo& record = engine.streams[QStringLiteral("d")];
    EXPECT_EQ(record.timer->interval(), GetParam().interval);
    EXPECT_TRUE(record.timer->isActive());
    EXPECT_TRUE(record.timer->isSingleShot());
    EXPECT_EQ(record.timer->parent(), nullptr);
}

const QJsonObject kHttp { { QStringLiteral("use_http"), true },
    { QStringLiteral("api_path"), QStringLiteral("/v1/chat") },
    { QStringLiteral("api_method"), QStringLiteral("post") } };

QJsonObject with(QJsonObject base, const char* key, const QJsonValue& value)
{
    base.insert(QString::fromUtf8(key), value);
    return base;
}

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
    engine.registerRequest(requestNamed(id, true), recorder.callback(), 60000);
    // Port 9 (discard) on loopback: the exchange stays pending or fails, it never answers.
    QPointer<QNetworkReply> reply
        = engine.network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:9/"))));
    engine.streams[id].reply = reply;
    engine.streams[id].transportState = 1;
    engine.onRequestTimeout(id);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(zoai::test::waitFor([&] { return reply.isNull(); }, 2000));
}

TEST_F(Timeouts, RecentTimeoutsKeepAtMostOneHundred)
{
    EXPECT_EQ(engine.recentTimeouts.maxCost(), 100);
    for (int i = 0; i < 150; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        engine.registerRequest(requestNamed(id, false), recorder.callback(), 60000);
        engine.streams[id].transportState = 1;
        engine.onRequestTimeout(id);
    }
    EXPECT_EQ(engine.recentTimeouts.size(), 100);
    EXPECT_EQ(engine.recentTimeouts.totalCost(), 100);
    EXPECT_FALSE(engine.recentTimeouts.contains(QStringLiteral("c49")));
    EXPECT_TRUE(engine.recentTimeouts.contains(QStringLiteral("c50")));
    EXPECT_TRUE(engine.recentTimeouts.contains(QStringLiteral("c149")));
    EXPECT_TRUE(engine.streams.isEmpty());
}

TEST_F(Timeouts, SnapshotForLateAnswersDoesNotKeepTheCallback)
{
    // The callback holds the client's delivery target: kept in the snapshot, it would live until
    // the engine goes, after the client's thread may have ended.
    ZoAiChatClientImpl engine(nullptr);
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    bool finished = false;
    engine.registerRequest(
        requestNamed(QStringLiteral("late"), false),
        [held = std::move(held), &finished](QJsonValue, bool last) {
            finished = last;
            return false;
        },
        0);
    engine.streams[QStringLiteral("late")].transportState = 1;
    ASSERT_TRUE(zoai::test::waitFor([&] { return finished; }, 5000));
    ASSERT_TRUE(engine.recentTimeouts.contains(QStringLiteral("late")));
    EXPECT_TRUE(watch.expired());
}

TEST_F(Timeouts, TimeoutOfAnUnknownRequestDoesNothing)
{
    engine.onRequestTimeout(QStringLiteral("nobody"));
    EXPECT_TRUE(engine.recentTimeouts.isEmpty());
}

TEST_F(Timeouts, ReRegisteringAnIdFiresItsTimeoutOnce)
{
    const QString id = QStringLiteral("again");
    Recorder first;
    engine.registerRequest(requestNamed(id, false), first.callback(), 60000);
    engine.registerRequest(requestNamed(id, false), recorder.callback(), 0);
    EXPECT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 1000));
    zoai::test::spin(20);
    // The first request ended when it was replaced; its timer is gone with it.
    ASSERT_EQ(first.calls.size(), 1u);
    EXPECT_EQ(first.calls[0]
                  .result.toObject()[QStringLiteral("data")]
                  .toObject()[QStringLiteral("code")]
                  .toInt(),
        60011);
    EXPECT_EQ(recorder.calls.size(), 1u);
}

} // namespace
