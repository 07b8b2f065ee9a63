// The engine over the long connection: the send buffer and the push status, answers and their
// ordering and completion rules, failures, denial, late answers, and a whole chat turn from a
// client on its own thread to the test push SDK plug-in and back.
#include "../api/homethread.h"
#include "api/sharedengine.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "longconnengine.h"
#include "longconnsupport.h"
#include "push/zoaichatagent.h"
#include "push/zoaipushbizsdk.h"
#include "push/zoaitcpapi.h"
#include "support/eventloop.h"

#include <QtCore/QJsonArray>
#include <QtCore/QMutex>
#include <QtCore/QMutexLocker>
#include <QtCore/QThread>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <zoaichatclient/IZoAiChatClient.h>

using namespace zoai::test;
using ai_notify::protocol::MessageItem;

namespace {

// The request is made while the push status is 0, so its envelope has to wait. Status 3 is only
// recorded and leaves it there, while status 5 sends it once. The test then compares the payload
// on the wire with an envelope packed here separately, and the usage event with what was sent.
TEST_F(LongConnEngine, StatusFiveSendsTheBufferOtherStatusesOnlyRecordIt)
{
    // Must come before the request: at status 5 the envelope would go out at once, as the end of
    // this test shows, and nothing would be left to watch in the buffer.
    status(0);
    Results r;
    request(QStringLiteral("req-buffer"), r);
    ASSERT_NE(agentInstance(), nullptr); // the engine's agent, the process-wide one
    ASSERT_TRUE(registered(QStringLiteral("req-buffer")));
    EXPECT_EQ(record(QStringLiteral("req-buffer"))->transportState, 0u); // in the send buffer
    EXPECT_TRUE(sdk->sent().isEmpty());

    // What the engine buffered (the packed, signed envelope) is what goes on the wire.
    ZoAiChat::RequestInfo buffered = ZoAiChatClientImpl::pack("chat", "ask",
        QJsonObject { { QStringLiteral("component"), QStringLiteral("writer") },
            { QStringLiteral("request_id"), QStringLiteral("req-buffer") },
            { QStringLiteral("timeout_ms"), 5000 } },
        QJsonObject { { QStringLiteral("q"), QStringLiteral("hi") } });
    // The header maps are compared whole further down, so the signature has to be added here as
    // the engine adds it. The comparison also needs packing and signing to be repeatable: the same
    // options and payload must give the same header and body both times. If request() in the
    // fixture changes what it passes, the values above must change with it.
    ZoAiChat::TcpApi::addSignature(buffered.header, buffered);

    // A status other than 5 must not move the request on: its transportState stays 0 and nothing
    // reaches the SDK, yet the status is still logged.
    status(3);
    EXPECT_EQ(record(QStringLiteral("req-buffer"))->transportState, 0u);
    EXPECT_TRUE(sdk->sent().isEmpty());
    EXPECT_TRUE(logged(QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::onAgentStatusChanged Agent Status: [3]")));

    status(5);
    EXPECT_TRUE(logged(QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::onAgentStatusChanged Agent Status: [5]")));
    ASSERT_EQ(sdk->sent().size(), 1);
    // A further send must not raise the count. Had the flush left the envelope in the buffer, it
    // would go out a second time here and the result would be 2.
    EXPECT_EQ(sentAfterAnotherSend(), 1); // the buffer is empty
    const TestPushSdkSent sent = sdk->sent().first();
    EXPECT_EQ(sent.kind, 30);
    const auto payload = decodePayload(sent.payload);
    EXPECT_EQ(payload.header, buffered.header);
    EXPECT_EQ(QByteArray::fromStdString(payload.event_data), buffered.body);
    EXPECT_EQ(payload.header.at("request_id"), "req-buffer");
    EXPECT_EQ(payload.header.at("component"), "writer");
    // The body is parsed as well as compared byte by byte, so that the action given to request()
    // is shown to travel inside the body, whereas the request id and component travel in the
    // header.
    const QJsonObject body
        = QJsonDocument::fromJson(QByteArray::fromStdString(payload.event_data)).object();
    EXPECT_EQ(body.value(QStringLiteral("action")).toString(), QStringLiteral("ask"));
    ASSERT_TRUE(registered(QStringLiteral("req-buffer")));
    EXPECT_EQ(record(QStringLiteral("req-buffer"))->transportState, 1u);
    EXPECT_TRUE(logged(QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::trySendBuffer request_id: [req-buffer]")));

    // One event for each hand-over. The request was made at status 0 but the event says
    // connection_state 5, so the field describes the moment of sending. Its size is that of the
    // whole payload given to the SDK, not of the body alone.
    const QList<ZoCapturedEvent> sends = events(QStringLiteral("copilot_sdksend"));
    ASSERT_EQ(sends.size(), 1);
    const QMap<QString, QString>& f = sends.first().fields;
    EXPECT_EQ(f.value(QStringLiteral("role")), QStringLiteral("client"));
    EXPECT_EQ(f.value(QStringLiteral("request_id")), QStringLiteral("req-buffer"));
    EXPECT_EQ(f.value(QStringLiteral("component")), QStringLiteral("writer"));
    EXPECT_EQ(f.value(QStringLiteral("action")), QStringLiteral("ask"));
    EXPECT_EQ(f.value(QStringLiteral("size")), QString::number(sent.payload.size()));
    EXPECT_EQ(f.value(QStringLiteral("use_http")), QStringLiteral("0"));
    // QMap::value() gives an empty string for a missing key too, so this holds whether the field
    // is empty or not there at all.
    EXPECT_EQ(f.value(QStringLiteral("proxy_type")), QString());
    EXPECT_EQ(f.value(QStringLiteral("connection_state")), QStringLiteral("5"));
    EXPECT_EQ(f.value(QStringLiteral("invoke_type")), QStringLiteral("local"));

    // Connected: the next request goes out at once.
    Results r2;
    request(QStringLiteral("req-direct"), r2);
    EXPECT_EQ(sdk->sent().size(), 2);
    EXPECT_EQ(sentAfterAnotherSend(), 2);
}

// A request can end while its envelope is still in the send buffer. The flush at status 5 must
// then notice that nobody waits for the answer and drop the envelope, without sending it and
// without posting a send event.
TEST_F(LongConnEngine, ABufferedRequestThatTimedOutIsDroppedAndNeverSent)
{
    status(0);
    Results r;
    request(QStringLiteral("req-late"), r, 0);
    // With a time-out of 0 the timer fires as soon as the event loop turns, so waitFor() has to
    // run the loop. The code is 401 because the request was never handed over; one that times out
    // after its hand-over ends with 500, as the late-answer test further down shows.
    ASSERT_TRUE(waitFor([&] { return r.size() == 1; }));
    EXPECT_TRUE(r.finished.first());
    EXPECT_EQ(r.data(0).value(QStringLiteral("code")).toInt(), 401);
    EXPECT_TRUE(sdk->sent().isEmpty()); // its envelope still waits in the send buffer
    status(5);
    EXPECT_TRUE(sdk->sent().isEmpty());
    EXPECT_EQ(sentAfterAnotherSend(), 0); // and is gone from it
    EXPECT_TRUE(events(QStringLiteral("copilot_sdksend")).isEmpty());
}

// The statuses are reported from a thread of the SDK while the request belongs to this one. The
// send therefore shows up only after the event loop has run, and repeated reports must not send
// the envelope again.
TEST_F(LongConnEngine, StatusesFromAnSdkThreadSendTheBufferOnce)
{
    status(0);
    Results r;
    request(QStringLiteral("req-thread"), r);
    sdk->reportStatusFromThread(5, 3);
    ASSERT_TRUE(waitFor([&] { return sdk->sent().size() == 1; }));
    // Gives a second flush the time to happen. Without this wait the check below would merely
    // repeat the condition that has just been met.
    spin(20);
    EXPECT_EQ(sdk->sent().size(), 1);
}

TEST_F(LongConnEngine, ChatTurnEndToEndFromAClientThread)
{
    // Status 0 makes the request wait in the buffer, and the SDK is told to report 5 by itself
    // once it has been registered with. The turn thus runs through registration and flush without
    // the test setting the status by hand.
    status(0);
    sdk->setStatusAfterRegister(5);
    HomeThread home;
    IZoAiChatClient* client = nullptr;
    // The client is created, used and destroyed inside home.run(), so all its calls come from one
    // thread that is not the test's. The results are later checked to arrive on that same thread.
    home.run([&] { client = CreateChatClient(); });
    ASSERT_NE(client, nullptr);
    Results r;
    home.run([&] {
        client->request("chat", "ask",
            QJsonObject { { QStringLiteral("component"), QStringLiteral("writer") },
                { QStringLiteral("request_id"), QStringLiteral("turn-1") } },
            QJsonObject { { QStringLiteral("q"), QStringLiteral("hello") } }, r.callback());
    });

    // Request, send buffer, registration, status 5 (reported by the SDK after registering), sent.
    ASSERT_TRUE(waitFor([&] { return sdk->sent().size() == 1; }));
    EXPECT_GE(sdk->counts().registerCalls, 1);
    EXPECT_TRUE(logged(QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::onAgentStatusChanged Agent Status: [5]")));
    const auto payload = decodePayload(sdk->sent().first().payload);
    ASSERT_EQ(payload.header.at("request_id"), "turn-1");
    // The answers below carry the number send() gave this envelope, so that the engine can match
    // them to this send and not to an earlier one under the same id.
    const quint64 sendId = sdk->sent().first().id;

    // The answers come back shuffled; the caller sees them in order, on its own thread.
    const char* texts[] = { "", "Hel", "lo ", "there" };
    // Section 3 comes first and is held back, though it is marked final. Section 1 is delivered on
    // arrival, and section 2 then closes the gap and releases 3 after it. The empty text at index
    // 0 lets seq index the array directly, so result i has the text at i + 1.
    for (int seq : { 3, 1, 2 }) {
        std::map<std::string, std::string> header { { "request_id", "turn-1" },
            { "response_order_seq", std::to_string(seq) }, { "status", "200" } };
        if (seq == 3)
            header["response_finished"] = "true";
        sdk->respond(sendId,
            message(
                header, ok(QJsonObject { { QStringLiteral("text"), QLatin1String(texts[seq]) } })));
        // Lets the engine handle each answer before the next one is sent, so the sections really
        // arrive in the order 3, 1, 2.
        spin(2);
    }
    ASSERT_TRUE(waitFor([&] { return r.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.data(i).value(QStringLiteral("text")).toString(), QLatin1String(texts[i + 1]))
            << i;
        EXPECT_EQ(r.threads[i], home.thread());
    }
    // The final flag arrived first but must reach the caller last, with section 3 and not with
    // section 2, whose arrival completed the delivery.
    EXPECT_EQ(r.finished, QList<bool>({ false, false, true }));
    EXPECT_FALSE(registered(QStringLiteral("turn-1")));

    // The completion event of the request.
    bool completed = false;
    // Other receive events may be present, so the loop looks for one that has both this request id
    // and a status beginning with "finished". Whatever follows that word in the status is left
    // open.
    for (const ZoCapturedEvent& e : events(QStringLiteral("copilot_sdkreceive"))) {
        if (e.fields.value(QStringLiteral("request_id")) == QLatin1String("turn-1")
            && e.fields.value(QStringLiteral("status")).startsWith(QLatin1String("finished")))
            completed = true;
    }
    EXPECT_TRUE(completed);
    // Sending and receiving keep the push registration's idle timer going.
    ASSERT_NE(ZoAiPushBizSdk::instance(), nullptr);
    EXPECT_TRUE(ZoAiPushBizSdk::instance()->isIdleTimerActive());

    // Destroyed on the thread that created it, and while home is still alive to run the call.
    home.run([&] { DestroyChatClient(client); });
}

// Once the idle time is over the push registration is dropped. The next request must register
// again by itself, and its envelope must go out as usual when status 5 returns.
TEST_F(LongConnEngine, AfterTheIdleTimerTheNextRequestRegistersAgain)
{
    // The time-out is stored as JSON text under this key, in minutes. It has to be set before the
    // first request, because sending and receiving are what keep the idle timer going.
    profile().setValue(
        QStringLiteral("cloud/45946"), QStringLiteral("{\"close_connection_timeout\": 0}"));
    ZoAiPushBizSdk* biz = ZoAiPushBizSdk::instance();
    ASSERT_NE(biz, nullptr);
    status(0);
    Results r;
    request(QStringLiteral("req-idle-1"), r);
    // Kept as a starting value: the test later asks for more calls than this, not for an exact
    // total, so it does not depend on how often the first request registered.
    const int registrations = sdk->counts().registerCalls;
    EXPECT_GE(registrations, 1);
    EXPECT_TRUE(biz->isRegistered());
    // The status(0) above may already have logged "Agent Status: [0]". If that line stayed, the
    // wait for the status that follows the dropped registration would be met at once by the old
    // one.
    ZoHostRuntime::clearCapturedLogLines();
    status(5);
    ASSERT_EQ(sdk->sent().size(), 1);
    // Idle for zero minutes: dropped at the next turn of the event loop, which the SDK reports.
    ASSERT_TRUE(waitFor([&] { return !biz->isRegistered(); }, 2000));
    ASSERT_TRUE(waitFor(
        [&] {
            return logged(QStringLiteral(
                "ZoAiChatClient info ZoAiChatClientImpl::onAgentStatusChanged Agent Status: [0]"));
        },
        2000));

    Results r2;
    request(QStringLiteral("req-idle-2"), r2);
    EXPECT_GT(sdk->counts().registerCalls, registrations);
    EXPECT_TRUE(biz->isRegistered());
    status(5);
    // The second request adds exactly one send to the first. Registering again must not bring the
    // first envelope back, which would make this 3.
    EXPECT_EQ(sdk->sent().size(), 2);
}

// A message the SDK pushes carries no send number, so the request is found by the request_id in
// its header alone.
TEST_F(LongConnEngine, PushedMessagesReachTheEngineToo)
{
    status(5);
    Results r;
    request(QStringLiteral("req-push"), r);
    ASSERT_EQ(sdk->sent().size(), 1);
    // There is no response_order_seq, so the place comes from content_seq: 0 plus 1 makes this
    // section 1, which can be delivered at once. A higher content_seq would leave it waiting for
    // the sections before it.
    sdk->push(message(
        { { "request_id", "req-push" }, { "status", "200" }, { "response_finished", "true" } },
        ok(QJsonObject { { QStringLiteral("content_seq"), 0 } })));
    ASSERT_TRUE(waitFor([&] { return r.size() == 1; }));
    EXPECT_TRUE(r.finished.first());
}

// One way for an answer to fail. The header goes without the request id, which the test adds, and
// the warning is the complete log line expected for the answer.
struct FailureCase
{
    const char* name;
    std::map<std::string, std::string> header;
    QJsonObject body;
    const char* warning;
};

class FailingAnswer : public LongConnEngine, public ::testing::WithParamInterface<FailureCase>
{
};

// A failing answer ends the request at once and does not wait its turn: none of the rows gives a
// section number. The caller gets the whole body under "data", not just its data part. For the
// first row that is code 1001, msg "busy" and the inner data { x: 1 }, all one level further down.
TEST_P(FailingAnswer, EndsTheRequestWithTheWholeAnswer)
{
    const FailureCase& c = GetParam();
    Results r;
    registerOnly(QStringLiteral("req-fail"), r);
    std::map<std::string, std::string> header = c.header;
    header["request_id"] = "req-fail";
    engine->onAgentMessage(message(header, c.body));
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r.finished.first());
    EXPECT_EQ(r.values.first().toObject(), (QJsonObject { { QStringLiteral("data"), c.body } }));
    EXPECT_FALSE(registered(QStringLiteral("req-fail")));
    // The list is searched for an entry equal to the whole text, so the prefix, status, code and
    // message must all match. If none does, the captured lines that contain "error" are printed to
    // compare with.
    EXPECT_TRUE(ZoHostRuntime::capturedLogLines().contains(QLatin1String(c.warning)))
        << ZoHostRuntime::capturedLogLines()
               .filter(QStringLiteral("error"))
               .join(QLatin1Char('\n'))
               .toStdString();
}

// Each row breaks one condition and keeps the others good. A missing status counts as a failure
// and is logged as empty brackets, and msg_failed inside the data is enough by itself, even with
// status 200 and code 0.
INSTANTIATE_TEST_SUITE_P(Answers, FailingAnswer,
    ::testing::Values(
        FailureCase { "code_not_zero", { { "status", "200" } },
            QJsonObject { { QStringLiteral("code"), 1001 },
                { QStringLiteral("msg"), QStringLiteral("busy") },
                { QStringLiteral("data"), QJsonObject { { QStringLiteral("x"), 1 } } } },
            "ZoAiChatClient warning ZoAiChatClientImpl::onAgentMessage error request_id: "
            "[req-fail] status: [200] code: [1001] msg: [busy]" },
        FailureCase { "status_not_200", { { "status", "500" } }, ok(QJsonObject {}),
            "ZoAiChatClient warning ZoAiChatClientImpl::onAgentMessage error request_id: "
            "[req-fail] status: [500] code: [0] msg: [ok]" },
        FailureCase { "status_missing", {}, ok(QJsonObject {}),
            "ZoAiChatClient warning ZoAiChatClientImpl::onAgentMessage error request_id: "
            "[req-fail] status: [] code: [0] msg: [ok]" },
        FailureCase { "msg_failed", { { "status", "200" } },
            ok(QJsonObject { { QStringLiteral("msg_failed"), true } }),
            "ZoAiChatClient warning ZoAiChatClientImpl::onAgentMessage error request_id: "
            "[req-fail] status: [200] code: [0] msg: [ok]" }),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return std::string(row.param.name); });

// One way to mark, or not quite mark, a section as the last: through a header entry or through a
// field of the data.
struct FinalityCase
{
    const char* name;
    std::map<std::string, std::string> header;
    QJsonObject data;
    bool finished;
};

class Finality : public LongConnEngine, public ::testing::WithParamInterface<FinalityCase>
{
};

// The section is number 1 in every row, so it is delivered whether or not it is final. What
// differs is the flag given to the caller, whether the request stays registered, and the logged
// value.
TEST_P(Finality, DecidesWhetherTheSectionIsTheLast)
{
    const FinalityCase& c = GetParam();
    Results r;
    registerOnly(QStringLiteral("req-final"), r);
    std::map<std::string, std::string> header = c.header;
    header["request_id"] = "req-final";
    header["status"] = "200";
    header["response_order_seq"] = "1";
    engine->onAgentMessage(message(header, ok(c.data)));
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r.finished.first(), c.finished);
    EXPECT_EQ(registered(QStringLiteral("req-final")), !c.finished);
    EXPECT_TRUE(logged(
        QStringLiteral("request_id: [req-final] use_http: [0] sequence: [1] finished: [")
        + (c.finished ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("]")));
}

// The rows fix how strictly each mark is read. The header must be exactly "true", since "TRUE" is
// not accepted, and msg_finished must be a JSON boolean, not the text "true". By contrast
// stream_status is accepted both as "DONE" and as "done".
INSTANTIATE_TEST_SUITE_P(Answers, Finality,
    ::testing::Values(FinalityCase { "header_true", { { "response_finished", "true" } }, {}, true },
        FinalityCase { "header_TRUE_is_not_final", { { "response_finished", "TRUE" } }, {}, false },
        FinalityCase { "header_false", { { "response_finished", "false" } }, {}, false },
        FinalityCase {
            "msg_finished", {}, QJsonObject { { QStringLiteral("msg_finished"), true } }, true },
        FinalityCase { "msg_finished_text_is_not_a_flag", {},
            QJsonObject { { QStringLiteral("msg_finished"), QStringLiteral("true") } }, false },
        FinalityCase { "stream_status_DONE", {},
            QJsonObject { { QStringLiteral("stream_status"), QStringLiteral("DONE") } }, true },
        FinalityCase { "stream_status_done", {},
            QJsonObject { { QStringLiteral("stream_status"), QStringLiteral("done") } }, true },
        FinalityCase { "stream_status_running", {},
            QJsonObject { { QStringLiteral("stream_status"), QStringLiteral("running") } },
            false }),
    [](const ::testing::TestParamInfo<FinalityCase>& row) { return std::string(row.param.name); });

// The header counts sections from 1 and content_seq counts from 0, so a section numbered by
// content_seq n takes place n + 1. Both ways are mixed in one answer here and must give one common
// order: the sections come as 2, 3, 1 and are delivered as 1, 2, 3.
TEST_F(LongConnEngine, SectionIndexFromHeaderOrContentSeq)
{
    Results r;
    registerOnly(QStringLiteral("req-seq"), r);
    // The header is taken by value, so the id and status can be added to a copy for each message.
    const auto send = [&](std::map<std::string, std::string> header, const QJsonObject& data) {
        header["request_id"] = "req-seq";
        header["status"] = "200";
        engine->onAgentMessage(message(header, ok(data)));
    };
    // Section 2 by a header that is not a number: content_seq 1 plus 1. Waits for section 1.
    send({ { "response_order_seq", "2x" } },
        QJsonObject { { QStringLiteral("content_seq"), 1 }, { QStringLiteral("n"), 2 } });
    EXPECT_EQ(r.size(), 0);
    EXPECT_TRUE(logged(
        QStringLiteral("request_id: [req-seq] use_http: [0] sequence: [2] finished: [false]")));
    // Section 3 by its header, final.
    send({ { "response_order_seq", "3" }, { "response_finished", "true" } },
        QJsonObject { { QStringLiteral("n"), 3 } });
    EXPECT_EQ(r.size(), 0);
    // No header, content_seq 0: section 1; then everything in order.
    send({}, QJsonObject { { QStringLiteral("content_seq"), 0 }, { QStringLiteral("n"), 1 } });
    ASSERT_EQ(r.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.data(i).value(QStringLiteral("n")).toInt(), i + 1);
    EXPECT_EQ(r.finished, QList<bool>({ false, false, true }));
    EXPECT_FALSE(registered(QStringLiteral("req-seq")));
}

// A section reaches the caller as an object with "data", and with "more" only if the answer had
// it. In the second result the key must be missing altogether, as the objects are compared whole.
TEST_F(LongConnEngine, SectionValueCarriesDataAndMoreWhenPresent)
{
    Results r;
    registerOnly(QStringLiteral("req-more"), r);
    QJsonObject body = ok(QJsonObject { { QStringLiteral("t"), 1 } });
    body.insert(QStringLiteral("more"), QJsonArray { 1, 2 });
    engine->onAgentMessage(message(
        { { "request_id", "req-more" }, { "status", "200" }, { "response_order_seq", "1" } },
        body));
    engine->onAgentMessage(message(
        { { "request_id", "req-more" }, { "status", "200" }, { "response_order_seq", "2" } },
        ok(QJsonObject { { QStringLiteral("t"), 2 } })));
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r.values[0].toObject(),
        (QJsonObject { { QStringLiteral("data"), QJsonObject { { QStringLiteral("t"), 1 } } },
            { QStringLiteral("more"), QJsonArray { 1, 2 } } }));
    EXPECT_EQ(r.values[1].toObject(),
        (QJsonObject { { QStringLiteral("data"), QJsonObject { { QStringLiteral("t"), 2 } } } }));
    // The count adds up the full bodies of both answers, with code, msg and "more", not just the
    // data passed on. The sizes are worked out by building the same bodies again, so no byte count
    // is written into the test.
    EXPECT_EQ(record(QStringLiteral("req-more"))->receivedBytes,
        message({}, body).body.size()
            + message({}, ok(QJsonObject { { QStringLiteral("t"), 2 } })).body.size());
}

// The wait an answer asks for through response_wait_timeout, in seconds, and the timer interval in
// milliseconds that must result from it.
struct WaitCase
{
    const char* name;
    const char* header; // null: no header
    bool useHttp;
    int expectedMs;
};

class WaitTime : public LongConnEngine, public ::testing::WithParamInterface<WaitCase>
{
};

// Section 1 is not final, so the request stays open and its timer starts anew for the next
// section. A header of "30" gives 30 * 1000 = 30000 ms. Without a usable number the transport
// decides: 60000 ms on the long connection and 150000 ms over HTTP.
TEST_P(WaitTime, ANonFinalSectionRestartsTheTimer)
{
    const WaitCase& c = GetParam();
    Results r;
    registerOnly(QStringLiteral("req-wait"), r, c.useHttp);
    std::map<std::string, std::string> header { { "request_id", "req-wait" }, { "status", "200" },
        { "response_order_seq", "1" } };
    if (c.header)
        header["response_wait_timeout"] = c.header;
    engine->onAgentMessage(message(header, ok(QJsonObject {})));
    ASSERT_TRUE(registered(QStringLiteral("req-wait")));
    const QSharedPointer<ZoAiChat::RequestTimer> timer = record(QStringLiteral("req-wait"))->timer;
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), c.expectedMs);
    // The log shows the header as it came beside the seconds actually applied. For "soon" that is
    // timeout_sec [soon] and apply_timeout_sec [60]; without a header the first pair of brackets
    // is empty.
    EXPECT_TRUE(logged(QStringLiteral("timeout_sec: [") + QLatin1String(c.header ? c.header : "")
        + QStringLiteral("] apply_timeout_sec: [") + QString::number(c.expectedMs / 1000)
        + QStringLiteral("]")));
}

INSTANTIATE_TEST_SUITE_P(Answers, WaitTime,
    ::testing::Values(WaitCase { "header_30", "30", false, 30000 },
        WaitCase { "long_connection_default", nullptr, false, 60000 },
        WaitCase { "http_default", nullptr, true, 150000 },
        WaitCase { "not_a_number", "soon", false, 60000 },
        WaitCase { "http_header_5", "5", true, 5000 }),
    [](const ::testing::TestParamInfo<WaitCase>& row) { return std::string(row.param.name); });

TEST_F(LongConnEngine, AFinalSectionThatCompletesTheRequestLeavesNoTimer)
{
    Results r;
    registerOnly(QStringLiteral("req-stop"), r);
    // Taken before the answer because completing the request removes its record. The shared
    // pointer keeps the timer object alive so that it can still be looked at afterwards.
    const QSharedPointer<ZoAiChat::RequestTimer> timer = record(QStringLiteral("req-stop"))->timer;
    engine->onAgentMessage(
        message({ { "request_id", "req-stop" }, { "status", "200" }, { "response_order_seq", "1" },
                    { "response_finished", "true" } },
            ok(QJsonObject {})));
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r.finished.first());
    EXPECT_FALSE(registered(QStringLiteral("req-stop")));
    EXPECT_FALSE(timer->isActive());
}

// A final section that cannot be delivered yet leaves the request open: its timer must keep
// running, or a missing section would keep the request (and its caller) waiting for ever.
struct OpenFinalCase
{
    const char* name;
    std::vector<std::pair<const char*, bool>> sections; ///< response_order_seq, final
    int delivered; ///< results before the time-out
};

class OpenFinal : public LongConnEngine, public ::testing::WithParamInterface<OpenFinalCase>
{
};

// The sections are handed straight to the engine with a wait of 0 seconds. The restarted timer can
// fire only when the event loop turns, so the checks right after the loop still see the request
// open. waitFor() then lets the time-out end it.
TEST_P(OpenFinal, StillEndsByItsTimer)
{
    const OpenFinalCase& c = GetParam();
    Results r;
    registerOnly(QStringLiteral("req-open"), r);
    const QSharedPointer<ZoAiChat::RequestTimer> timer = record(QStringLiteral("req-open"))->timer;
    for (const auto& section : c.sections) {
        std::map<std::string, std::string> header { { "request_id", "req-open" },
            { "status", "200" }, { "response_order_seq", section.first },
            { "response_wait_timeout", "0" } };
        if (section.second)
            header["response_finished"] = "true";
        engine->onAgentMessage(message(header, ok(QJsonObject {})));
    }
    EXPECT_EQ(r.size(), c.delivered);
    ASSERT_TRUE(registered(QStringLiteral("req-open")));
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 0);

    // The missing section never comes: the time-out ends the request.
    ASSERT_TRUE(waitFor([&] { return r.size() == c.delivered + 1; }, 5000));
    EXPECT_TRUE(r.finished.last());
    EXPECT_EQ(r.data(c.delivered).value(QStringLiteral("code")).toInt(), 401);
    EXPECT_FALSE(registered(QStringLiteral("req-open")));
}

// In the last row section 1 comes again, now marked final. The repeat is not delivered and its
// mark does not finish the request either, so that one too is left to the timer.
INSTANTIATE_TEST_SUITE_P(Answers, OpenFinal,
    ::testing::Values(OpenFinalCase { "final_behind_a_gap", { { "2", true } }, 0 },
        OpenFinalCase { "final_behind_a_gap_after_one", { { "1", false }, { "3", true } }, 1 },
        OpenFinalCase { "repeated_section_marked_final", { { "1", false }, { "1", true } }, 1 }),
    [](const ::testing::TestParamInfo<OpenFinalCase>& row) { return std::string(row.param.name); });

// A denial by the server concerns the user and not one request, so it must end the buffered
// request and the three merely registered ones alike, each with the same error.
TEST_F(LongConnEngine, DenialEndsEveryRegisteredRequest)
{
    status(0);
    Results buffered;
    request(QStringLiteral("req-d0"), buffered); // waits in the send buffer
    Results a, b, c;
    registerOnly(QStringLiteral("req-d1"), a);
    registerOnly(QStringLiteral("req-d2"), b);
    registerOnly(QStringLiteral("req-d3"), c);

    // An error of another type comes first and must leave all four requests in place, which shows
    // that it is type 16 that ends them.
    ai_notify::protocol::ErrorInfo other;
    other.type = 3;
    sdk->raiseError(other);
    EXPECT_EQ(engine->requestIds().size(), 4);

    // The two codes differ on purpose. The callers get 403 with its msg, read from the JSON in the
    // detail, while the engine keeps the error's own code 4031 and the unparsed detail as its last
    // denial.
    ai_notify::protocol::ErrorInfo denied;
    denied.type = 16;
    denied.code = 4031;
    denied.detail = QStringLiteral("{\"code\":403,\"msg\":\"denied\"}");
    sdk->raiseError(denied);
    ASSERT_TRUE(waitFor(
        [&] { return a.size() == 1 && b.size() == 1 && c.size() == 1 && buffered.size() == 1; }));
    const QJsonObject expected { { QStringLiteral("code"), 403 },
        { QStringLiteral("msg"), QStringLiteral("denied") } };
    for (Results* res : { &a, &b, &c, &buffered }) {
        EXPECT_TRUE(res->finished.first());
        EXPECT_EQ(res->data(0), expected);
    }
    EXPECT_TRUE(engine->requestIds().isEmpty());
    EXPECT_EQ(engine->lastDeniedCode(), 4031);
    EXPECT_EQ(engine->lastDeniedMessage(), denied.detail);
    EXPECT_TRUE(logged(
        QStringLiteral("ZoAiChatClient warning ZoAiChatClientImpl::onError user has been denied")));

    // The buffered request's entry is gone: the next send drops it.
    status(5);
    // Status 5 also clears the remembered denial, so the code is back to 0 once the connection is
    // up again.
    EXPECT_EQ(engine->lastDeniedCode(), 0);
    EXPECT_TRUE(sdk->sent().isEmpty());
    EXPECT_EQ(sentAfterAnotherSend(), 0);
}

TEST_F(LongConnEngine, DenialWithADetailThatIsNoJsonObject)
{
    engine->getAgent(); // wires the agent to this engine
    // Three details that yield no object: text that is not JSON, valid JSON that is an array, and
    // a null string. The error's own code then takes the place of the code missing from the
    // detail.
    for (const QString& detail :
        { QStringLiteral("<html>denied</html>"), QStringLiteral("[403]"), QString() }) {
        Results a, b;
        registerOnly(QStringLiteral("req-dx"), a);
        registerOnly(QStringLiteral("req-dy"), b);
        ai_notify::protocol::ErrorInfo denied;
        denied.type = 16;
        denied.code = 403;
        denied.detail = detail;
        const auto start = std::chrono::steady_clock::now();
        sdk->raiseError(denied);
        ASSERT_TRUE(waitFor([&] { return a.size() == 1 && b.size() == 1; }));
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start)
                                 .count();
        std::printf("fault matrix | %-26s | %6lld ms | %s\n", "denial_detail_not_json", ms,
            QJsonDocument(a.data(0)).toJson(QJsonDocument::Compact).constData());
        // The caller still learns who refused and why: the denial's code, the detail as its text.
        for (Results* r : { &a, &b }) {
            EXPECT_TRUE(r->finished.first());
            EXPECT_EQ(r->data(0),
                (QJsonObject {
                    { QStringLiteral("code"), 403 }, { QStringLiteral("msg"), detail } }))
                << detail.toStdString();
        }
        // The next round uses the same two ids. Requests left over from this one would still be in
        // flight under them and would mix their results with the new ones.
        EXPECT_TRUE(engine->requestIds().isEmpty());
    }
}

// An answer that comes after the time-out must not call the callback again. It is still reported
// once, with details the engine kept from the request, such as its component.
TEST_F(LongConnEngine, LateAnswerAfterATimeoutIsReportedAndReachesNoCallback)
{
    Results r;
    status(5);
    request(QStringLiteral("req-timeout"), r, 0); // handed over, then out of time
    ASSERT_EQ(sdk->sent().size(), 1);
    ASSERT_TRUE(waitFor([&] { return r.size() == 1; }));
    // The envelope was handed over before the time ran out, so the code is 500 here and not the
    // 401 of a request still in the send buffer.
    EXPECT_EQ(r.data(0).value(QStringLiteral("code")).toInt(), 500);
    // Clears the events of the send and the time-out, so that the one receive event counted below
    // can only come from the late answer.
    ZoHostRuntime::clearCapturedEvents();

    // The code 42 and its text lie inside the data, while ok() puts code 0 and msg "ok" around
    // them. The event must report the inner pair, as error_code and error_msg below check.
    const MessageItem late = message({ { "request_id", "req-timeout" }, { "status", "200" } },
        ok(QJsonObject {
            { QStringLiteral("code"), 42 }, { QStringLiteral("msg"), QStringLiteral("late") } }));
    engine->onAgentMessage(late);
    EXPECT_EQ(r.size(), 1);
    EXPECT_TRUE(logged(QStringLiteral("ZoAiChatClient warning ZoAiChatClientImpl::onAgentMessage "
                                      "request_id: [req-timeout] not callback")));
    const QList<ZoCapturedEvent> received = events(QStringLiteral("copilot_sdkreceive"));
    ASSERT_EQ(received.size(), 1);
    const QMap<QString, QString>& f = received.first().fields;
    EXPECT_EQ(f.value(QStringLiteral("status")), QStringLiteral("timeout"));
    EXPECT_EQ(f.value(QStringLiteral("request_id")), QStringLiteral("req-timeout"));
    EXPECT_EQ(f.value(QStringLiteral("role")), QStringLiteral("client"));
    EXPECT_EQ(f.value(QStringLiteral("component")), QStringLiteral("writer"));
    EXPECT_EQ(f.value(QStringLiteral("error_code")), QStringLiteral("42"));
    EXPECT_EQ(f.value(QStringLiteral("error_msg")), QStringLiteral("late"));
    EXPECT_EQ(f.value(QStringLiteral("count")), QStringLiteral("1"));
    EXPECT_EQ(f.value(QStringLiteral("size")), QString::number(late.body.size()));

    // A second late answer finds nothing cached: no event.
    engine->onAgentMessage(late);
    EXPECT_EQ(events(QStringLiteral("copilot_sdkreceive")).size(), 1);
}

// Messages with missing or extreme values must neither upset the engine nor reach a wrong request.
TEST_F(LongConnEngine, MalformedMessagesTakeTheOrdinaryPaths)
{
    // No request id: matches nothing.
    engine->onAgentMessage(message({ { "status", "200" } }, ok(QJsonObject {})));
    EXPECT_TRUE(
        logged(QStringLiteral("ZoAiChatClientImpl::onAgentMessage request_id: [] not callback")));

    // Numbers that do not fit: content_seq at the integer limit, a huge wait.
    Results big;
    registerOnly(QStringLiteral("req-big"), big);
    // The place is 2147483647 + 1 = 2147483648, which a 32-bit int cannot hold, so it has to be
    // worked out in a wider type. The wait of 4294967295 seconds is likewise far too long for an
    // int of milliseconds. The interval must still come out positive, or the request, whose first
    // section is missing, could lose its time-out.
    engine->onAgentMessage(message({ { "request_id", "req-big" }, { "status", "200" },
                                       { "response_wait_timeout", "4294967295" } },
        ok(QJsonObject { { QStringLiteral("content_seq"), 2147483647 } })));
    EXPECT_TRUE(
        logged(QStringLiteral("request_id: [req-big] use_http: [0] sequence: [2147483648]")));
    const QSharedPointer<ZoAiChat::RequestTimer> timer = record(QStringLiteral("req-big"))->timer;
    EXPECT_TRUE(timer->isActive());
    EXPECT_GT(timer->interval(), 0);
}

// An answer whose body is not a JSON object cannot be delivered as a section (it would pass for
// an empty success): it ends the request with 60003, whatever its status, as over HTTP.
struct UnreadableCase
{
    const char* name;
    const char* status;
    QByteArray body;
    bool unreadable;
};

class UnreadableAnswer : public LongConnEngine, public ::testing::WithParamInterface<UnreadableCase>
{
};

// The body is judged before the status: the HTML page with status 502 ends with 60003 too, and not
// as an ordinary failing answer. The array is valid JSON, but not an object, and must still be
// given a reason that is not empty.
TEST_P(UnreadableAnswer, EndsTheRequestWith60003)
{
    const UnreadableCase& c = GetParam();
    Results r;
    registerOnly(QStringLiteral("req-junk"), r);
    MessageItem junk;
    junk.header
        = { { "request_id", "req-junk" }, { "status", c.status }, { "response_order_seq", "1" } };
    junk.body = c.body;
    engine->onAgentMessage(junk);
    ASSERT_EQ(r.size(), 1);
    // An empty object can be read, so it counts as an answer even without a code. The result
    // carries no error code, and the checks that follow are for unreadable bodies only.
    if (!c.unreadable) {
        EXPECT_FALSE(r.data(0).contains(QStringLiteral("code")));
        return;
    }
    EXPECT_TRUE(r.finished.first());
    const QJsonObject error = r.data(0);
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), 60003);
    // "err: [<parser's reason>] status: [<status>] data: [<body>]"
    const QString msg = error.value(QStringLiteral("msg")).toString();
    EXPECT_TRUE(
        msg.startsWith(QLatin1String("err: [")) && !msg.startsWith(QLatin1String("err: []")))
        << msg.toStdString();
    EXPECT_TRUE(msg.endsWith(QStringLiteral("] status: [") + QLatin1String(c.status)
        + QStringLiteral("] data: [") + QString::fromUtf8(c.body) + QStringLiteral("]")))
        << msg.toStdString();
    EXPECT_FALSE(registered(QStringLiteral("req-junk")));
}

INSTANTIATE_TEST_SUITE_P(Answers, UnreadableAnswer,
    ::testing::Values(UnreadableCase { "text_with_status_200", "200", "not json {", true },
        UnreadableCase { "empty_with_status_200", "200", "", true },
        UnreadableCase { "array_with_status_200", "200", "[1,2]", true },
        UnreadableCase { "html_with_status_502", "502", "<html>bad gateway</html>", true },
        UnreadableCase { "empty_object_is_an_answer", "200", "{}", false }),
    [](const ::testing::TestParamInfo<UnreadableCase>& row) {
        return std::string(row.param.name);
    });

// What the agent could not hand to the push SDK can never be answered: the request ends at once
// with the not-connected error instead of being taken as sent. (What send() itself answers is the
// SDK's business: see answerownership_test.cpp.)
struct UnsentCase
{
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. They get the
    // SDK control and the engine as arguments, because neither exists yet when the table is built.
    void (*fault)(TestPushSdkControl* sdk, ZoAiChatClientImpl* engine);
};

class UnsentRequest : public LongConnEngine, public ::testing::WithParamInterface<UnsentCase>
{
protected:
    void TearDown() override
    {
        // The agent and its channel outlive the test: leave them attached and signed in.
        sdk->failCreateChannel(false);
        sdk->refuseSends(false);
        ZoAccountData account;
        account.userId = QStringLiteral("u1");
        account.sessionId = QStringLiteral("sid-secret-1");
        account.signedIn = true;
        ZoHostRuntime::accountSdk()->setCurrentAccount(account);
        spin(5);
        status(0);
        engine->getAgent();
        LongConnEngine::TearDown();
    }
};

// Status 5 promises a connection, yet the agent cannot hand the envelope over. The request must
// then end with the not-connected error, with no send event and nothing at the SDK.
TEST_P(UnsentRequest, EndsAtOnceAsNotConnected)
{
    status(0);
    ASSERT_NE(engine->getAgent(), nullptr); // signed in and attached, as after any request
    GetParam().fault(sdk, engine);
    spin(5);
    // Set after the fault, so that the request below tries to send at once. At status 0 it would
    // just wait in the buffer and the failing hand-over would not be reached.
    status(5);
    Results r;
    const auto start = std::chrono::steady_clock::now();
    request(QStringLiteral("req-unsent"), r, 30000);
    ASSERT_TRUE(waitFor([&] { return r.size() == 1; }, 30000));
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start)
                             .count();
    std::printf("fault matrix | %-26s | %6lld ms | %s\n", GetParam().name, ms,
        QJsonDocument(r.data(0)).toJson(QJsonDocument::Compact).constData());
    EXPECT_TRUE(r.finished.first());
    EXPECT_EQ(r.data(0),
        (QJsonObject { { QStringLiteral("code"), 401 },
            { QStringLiteral("msg"),
                QStringLiteral("The user is not connected to the server") } }));
    EXPECT_FALSE(registered(QStringLiteral("req-unsent")));
    EXPECT_TRUE(sdk->sent().isEmpty());
    EXPECT_TRUE(events(QStringLiteral("copilot_sdksend")).isEmpty()) << "nothing was sent";
    // This line ties the result to the failed hand-over, as a time-out in the send buffer ends
    // with code 401 as well.
    EXPECT_TRUE(
        logged(QStringLiteral("ZoAiChatClient warning ZoAiChatClientImpl::trySendBuffer "
                              "request_id: [req-unsent] not handed to the push connection")));
}

INSTANTIATE_TEST_SUITE_P(Sends, UnsentRequest,
    ::testing::Values(UnsentCase { "signed_out",
                          [](TestPushSdkControl*, ZoAiChatClientImpl*) {
                              ZoHostRuntime::accountSdk()->signOut();
                          } },
        UnsentCase { "no_channel",
            [](TestPushSdkControl* control, ZoAiChatClientImpl* engine) {
                Q_UNUSED(engine);
                // Both steps are needed: detaching gives up the channel the agent already has, and
                // the second call keeps it from getting a new one.
                agentInstance()->detach(); // the engine's agent
                control->failCreateChannel(true);
            } }),
    [](const ::testing::TestParamInfo<UnsentCase>& row) { return std::string(row.param.name); });

// A request id used again while its first request is in flight: the first ends at once, and the
// answers of its send never reach the second request, which gets only its own.
TEST_F(LongConnEngine, ReusedRequestIdKeepsTheAnswersOfEachSendApart)
{
    status(0);
    Results first, second;
    request(QStringLiteral("req-reuse"), first);
    status(5);
    ASSERT_EQ(sdk->sent().size(), 1);
    // Each send has its own number here, and that number is all that tells the two requests apart
    // once they share an id.
    const quint64 firstSend = sdk->sent()[0].id;
    request(QStringLiteral("req-reuse"), second);
    ASSERT_EQ(first.size(), 1);
    EXPECT_TRUE(first.finished.first());
    EXPECT_EQ(first.data(0).value(QStringLiteral("code")).toInt(), 60011);
    ASSERT_EQ(sdk->sent().size(), 2);
    const quint64 secondSend = sdk->sent()[1].id;

    // Both answers have the same id, the same section number and the final mark; they differ just
    // in n, which shows whose answer the second request received. Had answer 1 been taken for it,
    // the request would have ended with n = 1 and answer 2 would have found nobody.
    const auto answer = [](int n) {
        return message({ { "request_id", "req-reuse" }, { "status", "200" },
                           { "response_order_seq", "1" }, { "response_finished", "true" } },
            ok(QJsonObject { { QStringLiteral("n"), n } }));
    };
    sdk->respond(firstSend, answer(1));
    spin(2);
    EXPECT_EQ(second.size(), 0);
    EXPECT_TRUE(logged(QStringLiteral("ZoAiChatClientImpl::onAgentResponsed request_id: "
                                      "[req-reuse] send_id: [%1] answers an earlier send, dropped")
                           .arg(firstSend)));
    sdk->respond(secondSend, answer(2));
    ASSERT_TRUE(waitFor([&] { return second.size() == 1; }));
    EXPECT_TRUE(second.finished.first());
    EXPECT_EQ(second.data(0).value(QStringLiteral("n")).toInt(), 2);
    EXPECT_EQ(first.size(), 1);
}

// A request that timed out in the send buffer and is sent again under its id: only the new
// envelope goes out, so the answer cannot come twice.
TEST_F(LongConnEngine, EnvelopeOfAnEarlierRequestUnderTheIdIsNeverSent)
{
    status(0);
    Results timedOut;
    request(QStringLiteral("req-again"), timedOut, 0);
    ASSERT_TRUE(waitFor([&] { return timedOut.size() == 1; }));
    ASSERT_TRUE(sdk->sent().isEmpty()); // its envelope waits in the send buffer
    Results again;
    request(QStringLiteral("req-again"), again);
    EXPECT_EQ(record(QStringLiteral("req-again"))->transportState, 0u);
    status(5);
    // Two envelopes with the same id were in the buffer. Looking up the id alone would find the
    // new request for both of them and send two, so each envelope has to be matched to the request
    // it was packed for.
    EXPECT_EQ(sdk->sent().size(), 1);
    EXPECT_EQ(timedOut.size(), 1);
    EXPECT_EQ(again.size(), 0);
}

// Requests that were parked until a key was ready are handed back together when getting it fails.
// Each one still registered ends with 60008 and the reason as its text.
TEST_F(LongConnEngine, KeyManagerFailureEndsTheParkedRequests)
{
    Results a, b;
    ZoAiChat::RequestInfo k1, gone, k2;
    // registerOnly() returns the registration, which the request info must carry along with the id
    // so that the engine can tell that the entry is still this request's own.
    k1.registration = registerOnly(QStringLiteral("req-k1"), a, true);
    k2.registration = registerOnly(QStringLiteral("req-k2"), b, true);
    k1.requestId = QStringLiteral("req-k1");
    gone.requestId = QStringLiteral("req-gone");
    k2.requestId = QStringLiteral("req-k2");
    // The middle one has no registration and its id is unknown to the engine. It must be passed
    // over without keeping the one after it from being ended.
    engine->onDealPendingRequest({ k1, gone, k2 }, QStringLiteral("no key"), false);
    for (Results* res : { &a, &b }) {
        ASSERT_EQ(res->size(), 1);
        EXPECT_TRUE(res->finished.first());
        EXPECT_EQ(res->data(0),
            (QJsonObject { { QStringLiteral("code"), 60008 },
                { QStringLiteral("msg"), QStringLiteral("no key") } }));
    }
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

} // namespace
