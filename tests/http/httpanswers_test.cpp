// Requests over HTTPS to a scripted loopback server and what the caller receives: single JSON
// answers, event streams line by line, heartbeats, undecodable lines, transport failures and
// HTTP error statuses.
#include "httptestsupport.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QTcpServer>

using namespace httptest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

// Adds nothing to HttpFixture but a suite name of its own; the server and the engine that the
// tests work with come from that base.
class HttpAnswers : public HttpFixture
{
};

// Wraps a section in the service's envelope and makes one event-stream line of it:
// {"content_seq":1} becomes data: {"code":0,"data":{"content_seq":1}} and a blank line. Passing an
// empty end leaves the line open, which a test needs to check the last line of a reply.
QByteArray dataLine(const QJsonObject& data, const char* end = "\n\n")
{
    return QByteArrayLiteral("data: ")
        + compact(QJsonObject { { QStringLiteral("code"), 0 }, { QStringLiteral("data"), data } })
        + end;
}

// Gives just the status line and content type; the sections are appended by each test with then()
// or thenHeld(). A stream is complete for the engine when one of those sections carries a final
// mark, so a test that leaves the mark out gets an error result at the end.
ScriptedReply eventStream()
{
    return ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } });
}

} // namespace

// Follows one request from the bytes on the wire to the log and the send event. Nothing in the
// answer marks it as final: a single JSON answer is final because the reply ends with it.
TEST_F(HttpAnswers, JsonAnswerIsSignedSentAndDelivered)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200,
            compact({ { QStringLiteral("code"), 0 },
                { QStringLiteral("data"),
                    QJsonObject { { QStringLiteral("content"), QStringLiteral("hello") } } } }),
            { { "X-Client-Type", "svc" } });
    };
    Recorder r;
    ask(r, params(QStringLiteral("j1"), QStringLiteral("/api/v1/chat")),
        { { QStringLiteral("question"), QStringLiteral("hi") } });
    ASSERT_TRUE(waitFor([&] { return r.done(); }));

    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("hello"));
    EXPECT_TRUE(engine->requestIds().isEmpty());

    ASSERT_EQ(server->requests.size(), 1);
    const ReceivedRequest& sent = server->requests[0];
    EXPECT_EQ(sent.method, QByteArray("POST"));
    // The caller passed /api/v1/chat; on the wire the path has /plain ahead of it, and the logged
    // url below must show that same full path.
    EXPECT_EQ(sent.target, QByteArray("/plain/api/v1/chat"));
    // The body is the caller's data alone. The "action" envelope that the engine's pack log line
    // reports is not part of what goes over HTTP.
    EXPECT_EQ(sent.body, QByteArray(R"({"question":"hi"})"));
    EXPECT_EQ(sent.header("X-Client-Request-ID"), QByteArray("j1"));
    EXPECT_EQ(sent.header("X-Component"), QByteArray("http-test"));
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json"));
    // The header holds the base64 form of the hex digest, not of the 16 raw bytes: 32 hex
    // characters give 44 base64 characters, where the raw digest would give 24. It is computed
    // here from the body the server received, so a body changed after the header was made would
    // fail.
    EXPECT_EQ(sent.header("Content-MD5"),
        QCryptographicHash::hash(sent.body, QCryptographicHash::Md5).toHex().toBase64());
    EXPECT_TRUE(sent.header("Authorization").startsWith(QByteArray("QEL:") + kAccessId + ":"));
    EXPECT_FALSE(sent.header("Date").isEmpty());
    EXPECT_EQ(sent.header("Cookie"), QByteArray("qel_sid=") + kSession);

    const QString url = server->baseUrl() + QStringLiteral("/plain/api/v1/chat");
    // This contains() compares whole log lines, so the level, the text and the closing bracket
    // must all match. Checks for a fragment of a line use logContains() instead.
    EXPECT_TRUE(logs().contains(
        QStringLiteral("ZoAiChatClient info ZoAiChatClientImpl::sendHttpReqeust request url: [")
        + url + QStringLiteral("]")));
    EXPECT_TRUE(
        logs().contains(QStringLiteral("ZoAiChatClient info attachAuthCookiesAndHeadersToRequest "
                                       "attachAuthCookiesToRequest method : POST, url: ")
            + url + QStringLiteral(", bRet: 1")));

    const QList<ZoCapturedEvent> sends = events(QStringLiteral("copilot_sdksend"));
    ASSERT_EQ(sends.size(), 1);
    const QMap<QString, QString>& f = sends[0].fields;
    EXPECT_EQ(f.value(QStringLiteral("request_id")), QStringLiteral("j1"));
    // The event counts the bytes of the body as sent, so {"question":"hi"} is reported as 17.
    EXPECT_EQ(f.value(QStringLiteral("size")), QString::number(sent.body.size()));
    EXPECT_EQ(f.value(QStringLiteral("api_path")), QStringLiteral("/api/v1/chat"));
    // The event gives the method in lower case although the request line carries POST.
    EXPECT_EQ(f.value(QStringLiteral("api_method")), QStringLiteral("post"));
    EXPECT_EQ(f.value(QStringLiteral("role")), QStringLiteral("client"));
    EXPECT_EQ(f.value(QStringLiteral("invoke_type")), QStringLiteral("local"));
    EXPECT_EQ(f.value(QStringLiteral("connection_state")), QStringLiteral("0"));
    // QMap::value() returns a null string for a missing key, and a null QString equals an empty
    // one, so this holds whether the field is empty or left out.
    EXPECT_EQ(f.value(QStringLiteral("proxy_type")), QString());
    EXPECT_EQ(f.value(QStringLiteral("component")), QStringLiteral("http-test"));
}

// HTTP method names are case-sensitive, so the caller's "GeT" has to be turned into GET before it
// is sent. A GET must also go out without a body; even an empty JSON object would be the two bytes
// {}.
TEST_F(HttpAnswers, GetInAnyCaseCarriesNoBody)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{}})");
    };
    Recorder r;
    ask(r,
        params(QStringLiteral("g1"), QStringLiteral("/api/v1/config"), false, true, 10000, "GeT"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].method, QByteArray("GET"));
    EXPECT_TRUE(server->requests[0].body.isEmpty());
}

TEST_F(HttpAnswers, StreamIsDeliveredLineByLineAsItArrives)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { QStringLiteral("content_seq"), 1 },
            { QStringLiteral("content"), QStringLiteral("a") } }));
        // The rest waits until the test has seen the first section: nothing waits for the end.
        reply.thenHeld(dataLine({ { QStringLiteral("content_seq"), 2 },
            { QStringLiteral("content"), QStringLiteral("b") } }));
        // A "stream_status" of "done" is one of the two final marks the sections in these tests
        // use; the other is "msg_finished" set to true.
        reply.then(dataLine({ { QStringLiteral("content_seq"), 3 },
            { QStringLiteral("content"), QStringLiteral("c") },
            { QStringLiteral("stream_status"), QStringLiteral("done") } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("s1"), QStringLiteral("/api/v1/stream")));
    // An engine that collected the reply before decoding it would get stuck here, because the
    // server holds back the second section until release() is called further down.
    ASSERT_TRUE(waitFor([&] { return r.calls.size() == 1; }));
    EXPECT_FALSE(r.calls[0].finished);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("a"));
    server->release();
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[1].data().value(QStringLiteral("content")).toString(), QStringLiteral("b"));
    EXPECT_FALSE(r.calls[1].finished);
    EXPECT_TRUE(r.calls[2].finished);
    EXPECT_TRUE(logContains(QStringLiteral(
        "onAgentMessage request_id: [s1] use_http: [1] sequence: [2] finished: [false]")));
}

// Shows that both member names feed one numbering and that delivery follows it. Sections 2 and 3
// have to wait when they arrive, and the arrival of section 1 lets all three go out in order.
TEST_F(HttpAnswers, SequenceHeaderFromContentSeqOrSequenceNum)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        // Out of order on the wire; delivered in order of their sequence numbers.
        reply.then(dataLine({ { QStringLiteral("sequence_num"), 2 },
            { QStringLiteral("content"), QStringLiteral("second") } }));
        // The final section arrives while section 1 is still missing. Ending the request on its
        // arrival would lose the other two, so its final mark may take effect only once its turn
        // comes.
        reply.then(dataLine({ { QStringLiteral("content_seq"), 3 },
            { QStringLiteral("content"), QStringLiteral("third") },
            { QStringLiteral("msg_finished"), true } }));
        // A section without any number counts as sequence 1, which is why this one, last on the
        // wire, is delivered first.
        reply.then(dataLine({ { QStringLiteral("content"), QStringLiteral("first") } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("q1"), QStringLiteral("/api/v1/stream")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("first"));
    EXPECT_EQ(
        r.calls[1].data().value(QStringLiteral("content")).toString(), QStringLiteral("second"));
    EXPECT_EQ(
        r.calls[2].data().value(QStringLiteral("content")).toString(), QStringLiteral("third"));
}

// One bad line is fatal for the request: the section before it stays delivered, the error becomes
// the final result, and the valid final section after it must not reach the caller as a third
// result.
TEST_F(HttpAnswers, UndecodableLineEndsTheRequestAndLaterLinesAreDropped)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { QStringLiteral("content_seq"), 1 } }));
        reply.then("data: not json\n\n");
        reply.then(dataLine(
            { { QStringLiteral("content_seq"), 2 }, { QStringLiteral("msg_finished"), true } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("n1"), QStringLiteral("/api/v1/stream")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    // done() is already true at the error, so this extra time lets a wrongly delivered later line
    // show up before the calls are counted.
    spin(100);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_FALSE(r.calls[0].finished);
    const QJsonObject error = r.calls[1].data();
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), 60003);
    const QString msg = error.value(QStringLiteral("msg")).toString();
    // The error text quotes the unit without its "data: " prefix. The parser's own message is
    // matched loosely, as its wording is not part of what is tested.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^err: \[.+\] status: \[200\] data: \[not json\]$)"))
            .match(msg)
            .hasMatch())
        << qPrintable(msg);
}

// With no listener there is no response head, so the engine has to make the error result itself
// and still take the request out of its list.
TEST_F(HttpAnswers, TransportFailureWithoutStatusIs60006)
{
    // The address has to be in the host profile before ask(), since the request is sent to the
    // domain found there.
    ZoHostProfile::instance().setValue(QStringLiteral("domains/aiapichatserver"),
        QStringLiteral("https://127.0.0.1:%1/").arg(closedPort()));
    Recorder r;
    ask(r, params(QStringLiteral("t1"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    const QJsonObject error = r.calls[0].data();
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), 60006);
    // Both the status and the data brackets are empty here, which tells this failure from one
    // where a status arrived, such as the 502 further down.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^err: \[1: .+\] status: \[\] data: \[\]$)"))
                    .match(error.value(QStringLiteral("msg")).toString())
                    .hasMatch())
        << qPrintable(error.value(QStringLiteral("msg")).toString());
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

// A failed certificate check looks to the caller like any other transport failure, code 60006.
// What sets it apart is on the server's side: the handshake ends before a request is sent.
TEST_F(HttpAnswers, ServerWithUntrustedCertificateIsRefused)
{
    ScriptedHttpsServer impostor(QStringLiteral(ZOAI_TEST_CERT_DIR "-untrusted/server.pem"),
        QStringLiteral(ZOAI_TEST_CERT_DIR "-untrusted/server.key"));
    ASSERT_TRUE(impostor.start());
    // The impostor would give a perfectly good answer, so a client that skipped verification would
    // deliver a success and leave a recorded request, failing both expectations.
    impostor.responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{}})");
    };
    ZoHostProfile::instance().setValue(
        QStringLiteral("domains/aiapichatserver"), QString(impostor.baseUrl() + QLatin1Char('/')));
    Recorder r;
    ask(r, params(QStringLiteral("u1"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60006);
    EXPECT_TRUE(impostor.requests.isEmpty()) << "nothing is sent before the peer is verified";
}

// The HTTP status outranks the body's own code: this body says 0, yet with status 500 it is handed
// over as the one final result and logged as an error.
TEST_F(HttpAnswers, ErrorStatusWithJsonBodyIsDeliveredAsTheAnswer)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(500, R"({"code":0,"msg":"internal","data":{"why":"boom"}})");
    };
    Recorder r;
    ask(r, params(QStringLiteral("e1"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    // A status other than 200 makes the whole answer the final error result.
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("msg")).toString(), QStringLiteral("internal"));
    // For a 200 answer data() gives the members inside the envelope's "data". For an error status
    // it gives the whole body, so "msg" is at the top and "data" is one level further down.
    EXPECT_EQ(r.calls[0]
                  .data()
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("why"))
                  .toString(),
        QStringLiteral("boom"));
    EXPECT_TRUE(logContains(QStringLiteral("onAgentMessage error request_id: [e1] status: [500]")));
}

// An empty body holds no unit that could be passed on, so the end of the reply itself has to
// produce the error. Without that the caller would wait for the full time-out.
TEST_F(HttpAnswers, ErrorStatusWithEmptyBodyEndsAtOnce)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(502, QByteArray());
    };
    Recorder r;
    // A time-out far away: the end comes from the reply, not from the timer.
    ask(r, params(QStringLiteral("e2"), QStringLiteral("/api/v1/chat"), false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    const QJsonObject error = r.calls[0].data();
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), 60006);
    // The status is known this time and appears in the text. The loose part after "section" leaves
    // room for a reason added by the transport, which is not the same for each kind of failure.
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral(
            R"(^err: \[\d+: reply ended before its final section.*\] status: \[502\] data: \[\]$)"))
                    .match(error.value(QStringLiteral("msg")).toString())
                    .hasMatch())
        << qPrintable(error.value(QStringLiteral("msg")).toString());
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

// The section carries a number but no final mark, so the clean end of the reply cannot count as
// success. The caller keeps what it got and receives 60006 as a second, final result.
TEST_F(HttpAnswers, ReplyThatEndsBeforeTheFinalSectionEndsTheRequestAtOnce)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { QStringLiteral("content_seq"), 1 },
            { QStringLiteral("content"), QStringLiteral("a") } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("e3"), QStringLiteral("/api/v1/stream"), false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("a"));
    EXPECT_EQ(r.calls[1].data().value(QStringLiteral("code")).toInt(), 60006);
    // The bracket closes directly after "section" because the connection ended normally; a reply
    // cut by the network has a colon and the transport's reason at that place.
    EXPECT_TRUE(
        r.calls[1]
            .data()
            .value(QStringLiteral("msg"))
            .toString()
            .contains(QLatin1String("reply ended before its final section] status: [200]")));
}

// The line end completes the unit before the reply is known to be over. The engine must still
// deliver it once and as final, rather than pass it on as a section and then report a missing end.
TEST_F(HttpAnswers, JsonAnswerEndingWithALineEndIsFinal)
{
    server->responder = [](const ReceivedRequest&) {
        // The line end sits in a second, ordinary literal because a raw string would keep \r\n as
        // four plain characters; the compiler joins the two.
        return ScriptedReply::json(200,
            R"({"code":0,"data":{"content":"whole"}})"
            "\r\n");
    };
    Recorder r;
    ask(r, params(QStringLiteral("b2"), QStringLiteral("/api/v1/chat"), false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].finished);
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("whole"));
}

TEST_F(HttpAnswers, StreamWhoseLastLineHasNoLineEndKeepsItsLastSection)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { QStringLiteral("content_seq"), 1 },
            { QStringLiteral("content"), QStringLiteral("a") } }));
        // The empty end leaves this line unterminated, and the delay puts it in a write of its
        // own. It must be taken as a unit when the reply ends; dropped, the request would end with
        // 60006 instead of section 2.
        reply.then(dataLine({ { QStringLiteral("content_seq"), 2 },
                                { QStringLiteral("content"), QStringLiteral("b") },
                                { QStringLiteral("msg_finished"), true } },
                       ""),
            30);
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("b3"), QStringLiteral("/api/v1/stream")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].data().value(QStringLiteral("content")).toString(), QStringLiteral("b"));
}

TEST_F(HttpAnswers, BodyWithoutLineEndIsFinalFromTheEndOfTheReply)
{
    server->responder = [](const ReceivedRequest&) {
        // Spread over two writes, without a final line end: one unit at the end.
        ScriptedReply reply = ScriptedReply::json(200, R"({"code":0,"data":)");
        // Until this piece arrives the engine holds {"code":0,"data": and nothing more. Decoding
        // at each read instead of at a line end or the end of the reply would fail on that half
        // with 60003.
        reply.then(R"({"content":"x"}})", 50);
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("b1"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("x"));
    // The answer has no sequence number and is logged as sequence 1, the same default that places
    // an unnumbered section first in a stream.
    EXPECT_TRUE(logContains(QStringLiteral(
        "onAgentMessage request_id: [b1] use_http: [1] sequence: [1] finished: [true]")));
}

// A beat for a request that expects a single answer restarts its wait. It gives the caller no
// result: the answer is the one call recorded.
TEST_F(HttpAnswers, HeartbeatsKeepASingleAnswerAlive)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        // A beat is an event line with no space after the colon, followed by a data line that
        // names the request. "stream" set to false is what lets it extend the wait; the next test
        // sends true and times out.
        const QByteArray beat = QByteArrayLiteral("event:heartbeat\ndata:")
            + compact({ { QStringLiteral("request_id"), QStringLiteral("h1") },
                { QStringLiteral("stream"), false },
                { QStringLiteral("time"), QStringLiteral("t-1") } })
            + QByteArrayLiteral("\n\n");
        // Twelve beats 150 ms apart outlast the 1000 ms time-out almost twice over.
        for (int i = 0; i < 12; ++i)
            reply.then(beat, 150);
        reply.then(dataLine({ { QStringLiteral("content"), QStringLiteral("late but alive") },
            { QStringLiteral("msg_finished"), true } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("h1"), QStringLiteral("/api/v1/chat"), false, true, 1000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("content")).toString(),
        QStringLiteral("late but alive"));
    const QString prefix = QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::onHttpHeartbeatResponse heartbeat data "
        "captured, request_id: [h1] [is stream request: 0] server send time: t-1 "
        "client receive time: ");
    // Each line adds 0 or 1, as the bool is converted to int. Matching the start and the " GMT"
    // end leaves out the receive time in between, which differs on each run.
    int beats = 0;
    for (const QString& line : logs())
        beats += line.startsWith(prefix) && line.endsWith(QLatin1String(" GMT"));
    EXPECT_EQ(beats, 12);
}

// The counterpart for streams: beats are recognised but leave the timer alone, so a stream must
// keep producing sections. The time-out gives the single result, code 60007.
TEST_F(HttpAnswers, StreamHeartbeatsDoNotExtendTheWait)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        // The mixed case is deliberate input: the event name is matched without regard to case.
        // Otherwise this data line would be taken for an answer and reach the caller.
        const QByteArray beat = QByteArrayLiteral("event:HeartBeat\ndata:")
            + compact({ { QStringLiteral("request_id"), QStringLiteral("h2") },
                { QStringLiteral("stream"), true } })
            + QByteArrayLiteral("\n\n");
        // The beats come at about 150, 300, 450 ms and so on up to 900 ms. The 400 ms wait
        // therefore runs out between the second and the third, long before the answer is written.
        for (int i = 0; i < 6; ++i)
            reply.then(beat, 150);
        reply.then(dataLine({ { QStringLiteral("content"), QStringLiteral("too late") },
            { QStringLiteral("msg_finished"), true } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("h2"), QStringLiteral("/api/v1/chat"), false, true, 400));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value(QStringLiteral("code")).toInt(), 60007);
}

TEST_F(HttpAnswers, HeartbeatLookalikesAndStrayBeats)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        // A beat without a request id, and the next one with an id that no request has, lead to a
        // warning each. Neither may end the request or reach its callback.
        reply.then("event:heartbeat\ndata:{\"time\":\"x\"}\n\n");
        reply.then(QByteArrayLiteral("event:heartbeat\ndata:")
            + compact({ { QStringLiteral("request_id"), QStringLiteral("nobody") } })
            + QByteArrayLiteral("\n\n"));
        // With a space the event is not a heartbeat: its data line is an ordinary answer.
        reply.then(QByteArrayLiteral("event: heartbeat\n")
            + dataLine({ { QStringLiteral("content"), QStringLiteral("plain") },
                { QStringLiteral("msg_finished"), true } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("h3"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(
        r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("plain"));
    EXPECT_TRUE(logs().contains(QStringLiteral(
        "ZoAiChatClient warning ZoAiChatClientImpl::onHttpHeartbeatResponse request_id empty")));
    EXPECT_TRUE(logs().contains(
        QStringLiteral("ZoAiChatClient warning ZoAiChatClientImpl::onHttpHeartbeatResponse "
                       "request_id: [nobody] callback not existed")));
}

// The knowledge that the next data line belongs to a heartbeat has to survive from one read to the
// next. Otherwise the result would depend on where the network happens to cut the bytes.
TEST_F(HttpAnswers, HeartbeatMarkOutlivesItsReadRun)
{
    // The same bytes in one read, and cut right after the heartbeat event line: the results are
    // the same either way.
    for (const bool split : { false, true }) {
        const QString id = split ? QStringLiteral("h4-split") : QStringLiteral("h4-whole");
        // This piece stops right after the event line, the one cut at which the heartbeat's data
        // line arrives with nothing in its own read to say what it is.
        const QByteArray first = dataLine({ { QStringLiteral("content_seq"), 1 },
                                     { QStringLiteral("content"), QStringLiteral("first") } })
            + QByteArrayLiteral("event:heartbeat\n");
        const QByteArray second = QByteArrayLiteral("data:")
            + compact({ { QStringLiteral("request_id"), id }, { QStringLiteral("stream"), true } })
            + QByteArrayLiteral("\n\n")
            + dataLine({ { QStringLiteral("content_seq"), 2 },
                { QStringLiteral("content"), QStringLiteral("answer") },
                { QStringLiteral("msg_finished"), true } });
        // The pieces are captured by value because the responder stays on the server after the
        // locals of this round are gone.
        server->responder = [split, first, second](const ReceivedRequest&) {
            ScriptedReply reply = eventStream();
            if (split) {
                reply.then(first);
                reply.thenHeld(second);
            } else {
                reply.then(first + second);
            }
            return reply;
        };
        Recorder r;
        ask(r, params(id, QStringLiteral("/api/v1/chat")));
        ASSERT_TRUE(waitFor([&] { return !r.calls.empty(); }));
        // Gives the engine time to read the first piece by itself before the rest is released;
        // without the pause both could arrive in one read and the split round would test nothing
        // new.
        spin(100);
        server->release();
        ASSERT_TRUE(waitFor([&] { return r.done(); }));
        ASSERT_EQ(r.calls.size(), 2u) << qPrintable(id);
        EXPECT_EQ(
            r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("first"));
        EXPECT_EQ(r.calls[1].data().value(QStringLiteral("content")).toString(),
            QStringLiteral("answer"));
        // Two results alone do not show that the beat was understood, so its log line is checked
        // as well; "stream" set to true is printed as 1.
        EXPECT_TRUE(logContains(
            QStringLiteral("heartbeat data captured, request_id: [%1] [is stream request: 1]")
                .arg(id)))
            << qPrintable(id);
    }
}

TEST_F(HttpAnswers, EngineGoneWhileTheReplyIsInFlight)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { QStringLiteral("content_seq"), 1 } }));
        reply.thenHeld(dataLine(
            { { QStringLiteral("content_seq"), 2 }, { QStringLiteral("msg_finished"), true } }));
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("d1"), QStringLiteral("/api/v1/chat")));
    ASSERT_TRUE(waitFor([&] { return r.calls.size() == 1; }));
    // The engine goes while its reply is open and a final section is still held. The recorder
    // outlives it, so a late or a closing call would be counted: the caller gets neither the
    // released section nor an error result.
    engine.reset();
    server->release();
    spin(200);
    EXPECT_EQ(r.calls.size(), 1u);
}

TEST_F(HttpAnswers, CallbackThatEndsTheEngineMidStream)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        // Both lines in one piece: the engine goes away between them, inside one read run.
        reply.then(dataLine({ { QStringLiteral("content_seq"), 1 } })
            + dataLine({ { QStringLiteral("content_seq"), 2 },
                { QStringLiteral("msg_finished"), true } }));
        return reply;
    };
    int calls = 0;
    // Calls request() directly instead of ask(), because the callback itself has to destroy the
    // engine.
    engine->request("chat", "chat", params(QStringLiteral("d2"), QStringLiteral("/api/v1/chat")),
        QJsonObject(), [&](QJsonValue, bool) {
            ++calls;
            // The engine's own code is still on the call stack here. After the callback returns it
            // must touch none of its members and must drop the second line, already read, or this
            // ends in a use of freed memory or a second call.
            engine.reset();
            return false;
        });
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    spin(200);
    EXPECT_EQ(calls, 1);
}

// The same id is in use twice for a moment: the new request starts while the old one is still
// delivering its error. Finishing the old one must not remove the new one's record, or the second
// answer would find no callback.
TEST_F(HttpAnswers, RequestSentAgainFromItsErrorResultRunsToItsEnd)
{
    int sends = 0;
    // The first reply cannot be decoded and causes 60003; from the second on the answer is valid,
    // so a correct retry succeeds.
    server->responder = [&](const ReceivedRequest&) {
        ++sends;
        if (sends == 1)
            return ScriptedReply::json(200, "not json at all");
        return ScriptedReply::json(200, R"({"code":0,"data":{"content":"second try"}})");
    };
    Recorder again;
    std::vector<Delivery> first;
    engine->request("chat", "chat", params(QStringLiteral("a1"), QStringLiteral("/api/v1/chat")),
        QJsonObject(), [&](QJsonValue v, bool f) {
            first.push_back(Delivery { v.toObject(), f });
            // The caller tries once more under the same id, from inside the error result.
            ask(again, params(QStringLiteral("a1"), QStringLiteral("/api/v1/chat")));
            return false;
        });
    ASSERT_TRUE(waitFor([&] { return again.done(); }));
    // One call shows that the second answer went to the retry's own callback, not to the one first
    // registered under this id.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].data().value(QStringLiteral("code")).toInt(), 60003);
    EXPECT_EQ(again.calls[0].data().value(QStringLiteral("content")).toString(),
        QStringLiteral("second try"));
}

TEST_F(HttpAnswers, BodiesReachTheLogOnlyAtTheDebugLevelAndOnlyInPart)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200,
            compact({ { QStringLiteral("code"), 0 },
                { QStringLiteral("data"),
                    QJsonObject { { QStringLiteral("content"),
                        QString(QStringLiteral("ANSWER-TEXT ")
                            + QString(50000, QLatin1Char('a'))) } } } }));
    };
    const QJsonObject question { { QStringLiteral("question"),
        QString(QStringLiteral("QUESTION-TEXT ") + QString(100000, QLatin1Char('q'))) } };
    // The size of the packed envelope, counted as the engine logs it: 24 bytes up to "data":,
    // 100029 for the question object and 1 for the closing brace, 100054 in all.
    const int packedSize
        = (QByteArray(R"({"action":"chat","data":)") + compact(question) + "}").size();
    // Looks at the whole log captured so far, not just at the lines of the latest request, so a
    // limit checked with it also covers what earlier requests wrote.
    const auto longestLine = [] {
        int longest = 0;
        for (const QString& line : logs())
            longest = qMax(longest, line.size());
        return longest;
    };

    Recorder atInfo;
    ask(atInfo, params(QStringLiteral("l1"), QStringLiteral("/api/v1/chat")), question);
    ASSERT_TRUE(waitFor([&] { return atInfo.done(); }));
    EXPECT_FALSE(logContains(QStringLiteral("QUESTION-TEXT")));
    EXPECT_FALSE(logContains(QStringLiteral("ANSWER-TEXT")));
    EXPECT_TRUE(
        logContains(QStringLiteral("ZoAiChatClientImpl::pack request_id: [l1] event_data: [")
            + QString::number(packedSize) + QStringLiteral(" bytes]")));
    EXPECT_TRUE(logContains(QStringLiteral("onAgentMessage request_id: [l1] event_data: [")));
    // Has to come before the level is raised, as the debug lines of the next request are longer
    // than this limit and stay in the same log.
    EXPECT_LT(longestLine(), 2000);

    // The level is changed while the engine exists, and the next request must already follow it.
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("debug"));
    Recorder atDebug;
    ask(atDebug, params(QStringLiteral("l2"), QStringLiteral("/api/v1/chat")), question);
    ASSERT_TRUE(waitFor([&] { return atDebug.done(); }));
    ZoHostProfile::instance().remove(QStringLiteral("log/level"));
    // "action" stands first since QJsonObject keeps its members sorted by key, and the start of
    // the body is the part that a shortened line keeps.
    EXPECT_TRUE(logContains(QStringLiteral("ZoAiChatClient debug ZoAiChatClientImpl::pack "
                                           "request_id: [l2] event_data: [{\"action\":\"chat\"")));
    EXPECT_TRUE(
        logContains(QStringLiteral("ZoAiChatClient debug ZoAiChatClientImpl::onAgentMessage "
                                   "request_id: [l2] event_data: [{\"code\":0")));
    // A shortened body ends with an ellipsis and its full size, here "... (100054 bytes)]", so the
    // log still tells how much was sent.
    EXPECT_TRUE(logContains(QStringLiteral("... (%1 bytes)]").arg(packedSize)));
    // A debug line holds at most 8 KiB of a body.
    EXPECT_LT(longestLine(), 8192 + 200);
}

TEST_F(HttpAnswers, LastLineCutByTheNetworkIsNoUnit)
{
    // The same stream that stops in the middle of its second line: ended cleanly, that line is
    // the last unit (and not JSON); cut by the network (a chunked reply without its last chunk),
    // it is only a fragment, and the request ends because the reply did.
    const QByteArray text = dataLine({ { QStringLiteral("content_seq"), 1 },
                                { QStringLiteral("content"), QStringLiteral("a") } })
        + R"(data: {"code":0,"da)";
    for (const bool chunked : { false, true }) {
        server->responder = [chunked, text](const ReceivedRequest&) {
            if (!chunked)
                return eventStream().then(text);
            // Chunked framing lets the client tell a cut from an end: a complete body closes with
            // a chunk of size zero, and this reply stops without it. The round above has no such
            // framing, so there the close counts as a normal end.
            ScriptedReply reply = ScriptedReply::head(200,
                { { "Content-Type", "text/event-stream" }, { "Transfer-Encoding", "chunked" } });
            // A chunk starts with its length in hexadecimal: the text is 57 bytes of the first
            // section and 19 of the broken line, 76 in all, written as 4c.
            reply.then(QByteArray::number(text.size(), 16) + "\r\n" + text + "\r\n");
            return reply;
        };
        Recorder r;
        ask(r,
            params(chunked ? QStringLiteral("cut-chunked") : QStringLiteral("cut-clean"),
                QStringLiteral("/api/v1/stream"), false, true, 60000));
        ASSERT_TRUE(waitFor([&] { return r.done(); }));
        ASSERT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(
            r.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("a"));
        const QJsonObject error = r.calls[1].data();
        // In the clean round the fragment is decoded as the last unit and fails with 60003. In the
        // cut round it is discarded undecoded, and the missing end is what gets reported.
        EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), chunked ? 60006 : 60003);
        if (chunked) {
            EXPECT_TRUE(error.value(QStringLiteral("msg"))
                            .toString()
                            .contains(QLatin1String("reply ended before its final section: ")))
                << qPrintable(error.value(QStringLiteral("msg")).toString());
        }
    }
}

// The reply's own "response_wait_timeout" header sets the wait for the next section of every
// answer it carries; without it an HTTP request waits 150 s.
TEST_F(HttpAnswers, ReplyWaitHeaderSetsTheWaitForEverySection)
{
    struct Row
    {
        const char* id;
        QList<QPair<QByteArray, QByteArray>> headers;
        int waitMs;
        const char* logged;
    };
    // The header counts in seconds and the timer in milliseconds, so 30 must become 30000. The log
    // shows the raw header first, empty when absent, and then the value applied, where the default
    // of 150 appears.
    const Row rows[] = {
        { "w-none", {}, 150000, "timeout_sec: [] apply_timeout_sec: [150]" },
        { "w-30", { { "response_wait_timeout", "30" } }, 30000,
            "timeout_sec: [30] apply_timeout_sec: [30]" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const QList<QPair<QByteArray, QByteArray>> headers = row.headers;
        server->responder = [headers](const ReceivedRequest&) {
            QList<QPair<QByteArray, QByteArray>> all { { "Content-Type", "text/event-stream" } };
            all += headers;
            ScriptedReply reply = ScriptedReply::head(200, all);
            reply.then(dataLine({ { QStringLiteral("content_seq"), 1 },
                { QStringLiteral("content"), QStringLiteral("a") } }));
            reply.then(dataLine({ { QStringLiteral("content_seq"), 2 },
                { QStringLiteral("content"), QStringLiteral("b") } }));
            // Held back so that the request is still in flight while its timer is examined; once
            // the final section is delivered its record leaves the engine.
            reply.thenHeld(dataLine({ { QStringLiteral("content_seq"), 3 },
                { QStringLiteral("content"), QStringLiteral("c") },
                { QStringLiteral("stream_status"), QStringLiteral("done") } }));
            return reply;
        };
        Recorder r;
        const QString id = QString::fromLatin1(row.id);
        ask(r, params(id, QStringLiteral("/api/v1/stream")));
        // Waiting for the second section shows that the header's value is applied again after a
        // later section and not just after the first one.
        ASSERT_TRUE(waitFor([&] { return r.calls.size() == 2; }));
        // The record belongs to the engine and goes away with the request, so the pointer is used
        // up before release() lets the final section through.
        const ZoAiChat::StreamInfo* record = engine->findRequest(id);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->timer->isActive());
        EXPECT_EQ(record->timer->interval(), row.waitMs);
        EXPECT_TRUE(logContains(QStringLiteral("onAgentMessage request_id: [%1] use_http: [1] "
                                               "sequence: [2] finished: [false] %2")
                                    .arg(id, QLatin1String(row.logged))));
        server->release();
        ASSERT_TRUE(waitFor([&] { return r.done(); }));
    }
}

// What a request received is counted as the compact text of each answer it was handed, whatever
// spacing and member order the service wrote: the completion event's size and the body lines.
TEST_F(HttpAnswers, ReceivedBytesAreThoseOfEachAnswersCompactText)
{
    // Differs from its compact form in spacing and member order, and holds escaped quotes and a
    // two-byte character. It has 72 bytes as written and 58 in compact form,
    // {"code":0,"data":{"content_seq":1,"text":...}}.
    const QByteArray first
        = R"({ "data" : { "text" : "é \"quoted\"", "content_seq" : 1 }, "code" : 0 })";
    const QByteArray last
        = R"({"code": 0,  "data": {"content_seq": 2, "n": -12, "stream_status": "done"}})";
    server->responder = [&](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then("data: " + first + "\n\n");
        // No space follows the colon here, unlike in the first line; both spellings are accepted,
        // and neither prefix nor line ends count towards the size.
        reply.then("data:" + last + "\n\n");
        return reply;
    };
    Recorder r;
    ask(r, params(QStringLiteral("size1"), QStringLiteral("/api/v1/stream")));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 2u);

    // Parsing and writing the unit again gives the form the engine counts, with sorted members and
    // no spacing.
    const auto compactSize = [](const QByteArray& unit) {
        return compact(QJsonDocument::fromJson(unit).object()).size();
    };
    // If the two sizes were equal, an engine that counted the raw bytes would pass the checks
    // below as well.
    EXPECT_NE(compactSize(first), first.size()) << "the fixture must differ from its compact text";
    EXPECT_TRUE(
        logContains(QStringLiteral("onAgentMessage request_id: [size1] event_data: [%1 bytes]")
                        .arg(compactSize(first))));
    // Stays empty when no completion event matches the id and the status, so a missing event fails
    // the comparison below instead of passing unnoticed.
    QString completed;
    for (const ZoCapturedEvent& e : events(QStringLiteral("copilot_sdkreceive")))
        if (e.fields.value(QStringLiteral("request_id")) == QLatin1String("size1")
            && e.fields.value(QStringLiteral("status")) == QLatin1String("finishedByServer"))
            completed = e.fields.value(QStringLiteral("size"));
    // The event adds up both answers: 58 and 66 bytes give 124.
    EXPECT_EQ(completed, QString::number(compactSize(first) + compactSize(last)));
}
