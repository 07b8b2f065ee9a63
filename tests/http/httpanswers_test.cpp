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

class HttpAnswers : public HttpFixture
{
};

QByteArray dataLine(const QJsonObject& data, const char* end = "\n\n")
{
    return "data: " + compact(QJsonObject { { "code", 0 }, { "data", data } }) + end;
}

ScriptedReply eventStream()
{
    return ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } });
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

TEST_F(HttpAnswers, JsonAnswerIsSignedSentAndDelivered)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200,
            compact({ { "code", 0 }, { "data", QJsonObject { { "content", "hello" } } } }),
            { { "X-Client-Type", "svc" } });
    };
    Recorder r;
    ask(r, params("j1", "/api/v1/chat"), { { "question", "hi" } });
    ASSERT_TRUE(waitFor([&] { return r.done(); }));

    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("hello"));
    EXPECT_TRUE(engine->requestIds().isEmpty());

    ASSERT_EQ(server->requests.size(), 1);
    const ReceivedRequest& sent = server->requests[0];
    EXPECT_EQ(sent.method, QByteArray("POST"));
    EXPECT_EQ(sent.target, QByteArray("/plain/api/v1/chat"));
    EXPECT_EQ(sent.body, QByteArray(R"({"question":"hi"})"));
    EXPECT_EQ(sent.header("X-Client-Request-ID"), QByteArray("j1"));
    EXPECT_EQ(sent.header("X-Component"), QByteArray("http-test"));
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(sent.header("Content-MD5"),
        QCryptographicHash::hash(sent.body, QCryptographicHash::Md5).toHex().toBase64());
    EXPECT_TRUE(sent.header("Authorization").startsWith(QByteArray("QEL:") + kAccessId + ":"));
    EXPECT_FALSE(sent.header("Date").isEmpty());
    EXPECT_EQ(sent.header("Cookie"), QByteArray("qel_sid=") + kSession);

    const QString url = server->baseUrl() + QStringLiteral("/plain/api/v1/chat");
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
    EXPECT_EQ(f.value("request_id"), QStringLiteral("j1"));
    EXPECT_EQ(f.value("size"), QString::number(sent.body.size()));
    EXPECT_EQ(f.value("api_path"), QStringLiteral("/api/v1/chat"));
    EXPECT_EQ(f.value("api_method"), QStringLiteral("post"));
    EXPECT_EQ(f.value("role"), QStringLiteral("client"));
    EXPECT_EQ(f.value("invoke_type"), QStringLiteral("local"));
    EXPECT_EQ(f.value("connection_state"), QStringLiteral("0"));
    EXPECT_EQ(f.value("proxy_type"), QString());
    EXPECT_EQ(f.value("component"), QStringLiteral("http-test"));
}

TEST_F(HttpAnswers, GetInAnyCaseCarriesNoBody)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{}})");
    };
    Recorder r;
    ask(r, params("g1", "/api/v1/config", false, true, 10000, "GeT"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(server->requests.size(), 1);
    EXPECT_EQ(server->requests[0].method, QByteArray("GET"));
    EXPECT_TRUE(server->requests[0].body.isEmpty());
}

TEST_F(HttpAnswers, StreamIsDeliveredLineByLineAsItArrives)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { "content_seq", 1 }, { "content", "a" } }));
        // The rest waits until the test has seen the first section: nothing waits for the end.
        reply.thenHeld(dataLine({ { "content_seq", 2 }, { "content", "b" } }));
        reply.then(
            dataLine({ { "content_seq", 3 }, { "content", "c" }, { "stream_status", "done" } }));
        return reply;
    };
    Recorder r;
    ask(r, params("s1", "/api/v1/stream"));
    ASSERT_TRUE(waitFor([&] { return r.calls.size() == 1; }));
    EXPECT_FALSE(r.calls[0].finished);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("a"));
    server->release();
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[1].data().value("content").toString(), QStringLiteral("b"));
    EXPECT_FALSE(r.calls[1].finished);
    EXPECT_TRUE(r.calls[2].finished);
    EXPECT_TRUE(logContains(QStringLiteral(
        "onAgentMessage request_id: [s1] use_http: [1] sequence: [2] finished: [false]")));
}

TEST_F(HttpAnswers, SequenceHeaderFromContentSeqOrSequenceNum)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        // Out of order on the wire; delivered in order of their sequence numbers.
        reply.then(dataLine({ { "sequence_num", 2 }, { "content", "second" } }));
        reply.then(
            dataLine({ { "content_seq", 3 }, { "content", "third" }, { "msg_finished", true } }));
        reply.then(dataLine({ { "content", "first" } }));
        return reply;
    };
    Recorder r;
    ask(r, params("q1", "/api/v1/stream"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("first"));
    EXPECT_EQ(r.calls[1].data().value("content").toString(), QStringLiteral("second"));
    EXPECT_EQ(r.calls[2].data().value("content").toString(), QStringLiteral("third"));
}

TEST_F(HttpAnswers, UndecodableLineEndsTheRequestAndLaterLinesAreDropped)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { "content_seq", 1 } }));
        reply.then("data: not json\n\n");
        reply.then(dataLine({ { "content_seq", 2 }, { "msg_finished", true } }));
        return reply;
    };
    Recorder r;
    ask(r, params("n1", "/api/v1/stream"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    spin(100);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_FALSE(r.calls[0].finished);
    const QJsonObject error = r.calls[1].data();
    EXPECT_EQ(error.value("code").toInt(), 60003);
    const QString msg = error.value("msg").toString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral(R"(^err: \[.+\] status: \[200\] data: \[not json\]$)"))
            .match(msg)
            .hasMatch())
        << qPrintable(msg);
}

TEST_F(HttpAnswers, TransportFailureWithoutStatusIs60006)
{
    ZoHostProfile::instance().setValue(QStringLiteral("domains/aiapichatserver"),
        QStringLiteral("https://127.0.0.1:%1/").arg(closedPort()));
    Recorder r;
    ask(r, params("t1", "/api/v1/chat"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    const QJsonObject error = r.calls[0].data();
    EXPECT_EQ(error.value("code").toInt(), 60006);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^err: \[1: .+\] status: \[\] data: \[\]$)"))
                    .match(error.value("msg").toString())
                    .hasMatch())
        << qPrintable(error.value("msg").toString());
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

TEST_F(HttpAnswers, ServerWithUntrustedCertificateIsRefused)
{
    ScriptedHttpsServer impostor(QStringLiteral(ZOAI_TEST_CERT_DIR "-untrusted/server.pem"),
        QStringLiteral(ZOAI_TEST_CERT_DIR "-untrusted/server.key"));
    ASSERT_TRUE(impostor.start());
    impostor.responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200, R"({"code":0,"data":{}})");
    };
    ZoHostProfile::instance().setValue(
        QStringLiteral("domains/aiapichatserver"), QString(impostor.baseUrl() + QLatin1Char('/')));
    Recorder r;
    ask(r, params("u1", "/api/v1/chat"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    EXPECT_EQ(r.calls[0].data().value("code").toInt(), 60006);
    EXPECT_TRUE(impostor.requests.isEmpty()) << "nothing is sent before the peer is verified";
}

TEST_F(HttpAnswers, ErrorStatusWithJsonBodyIsDeliveredAsTheAnswer)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(500, R"({"code":0,"msg":"internal","data":{"why":"boom"}})");
    };
    Recorder r;
    ask(r, params("e1", "/api/v1/chat"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    // A status other than 200 makes the whole answer the final error result.
    EXPECT_EQ(r.calls[0].data().value("msg").toString(), QStringLiteral("internal"));
    EXPECT_EQ(
        r.calls[0].data().value("data").toObject().value("why").toString(), QStringLiteral("boom"));
    EXPECT_TRUE(logContains(QStringLiteral("onAgentMessage error request_id: [e1] status: [500]")));
}

TEST_F(HttpAnswers, ErrorStatusWithEmptyBodyEndsAtOnce)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(502, QByteArray());
    };
    Recorder r;
    // A time-out far away: the end comes from the reply, not from the timer.
    ask(r, params("e2", "/api/v1/chat", false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    const QJsonObject error = r.calls[0].data();
    EXPECT_EQ(error.value("code").toInt(), 60006);
    EXPECT_TRUE(QRegularExpression(
        QStringLiteral(
            R"(^err: \[\d+: reply ended before its final section.*\] status: \[502\] data: \[\]$)"))
                    .match(error.value("msg").toString())
                    .hasMatch())
        << qPrintable(error.value("msg").toString());
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

TEST_F(HttpAnswers, ReplyThatEndsBeforeTheFinalSectionEndsTheRequestAtOnce)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { "content_seq", 1 }, { "content", "a" } }));
        return reply;
    };
    Recorder r;
    ask(r, params("e3", "/api/v1/stream", false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("a"));
    EXPECT_EQ(r.calls[1].data().value("code").toInt(), 60006);
    EXPECT_TRUE(r.calls[1].data().value("msg").toString().contains(
        QLatin1String("reply ended before its final section] status: [200]")));
}

TEST_F(HttpAnswers, JsonAnswerEndingWithALineEndIsFinal)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200,
            R"({"code":0,"data":{"content":"whole"}})"
            "\r\n");
    };
    Recorder r;
    ask(r, params("b2", "/api/v1/chat", false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_TRUE(r.calls[0].finished);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("whole"));
}

TEST_F(HttpAnswers, StreamWhoseLastLineHasNoLineEndKeepsItsLastSection)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then(dataLine({ { "content_seq", 1 }, { "content", "a" } }));
        reply.then(
            dataLine({ { "content_seq", 2 }, { "content", "b" }, { "msg_finished", true } }, ""),
            30);
        return reply;
    };
    Recorder r;
    ask(r, params("b3", "/api/v1/stream"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].data().value("content").toString(), QStringLiteral("b"));
}

TEST_F(HttpAnswers, BodyWithoutLineEndIsFinalFromTheEndOfTheReply)
{
    server->responder = [](const ReceivedRequest&) {
        // Spread over two writes, without a final line end: one unit at the end.
        ScriptedReply reply = ScriptedReply::json(200, R"({"code":0,"data":)");
        reply.then(R"({"content":"x"}})", 50);
        return reply;
    };
    Recorder r;
    ask(r, params("b1", "/api/v1/chat"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("x"));
    EXPECT_TRUE(logContains(QStringLiteral(
        "onAgentMessage request_id: [b1] use_http: [1] sequence: [1] finished: [true]")));
}

TEST_F(HttpAnswers, HeartbeatsKeepASingleAnswerAlive)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        const QByteArray beat = "event:heartbeat\ndata:"
            + compact({ { "request_id", "h1" }, { "stream", false }, { "time", "t-1" } }) + "\n\n";
        // Twelve beats 150 ms apart outlast the 1000 ms time-out almost twice over.
        for (int i = 0; i < 12; ++i)
            reply.then(beat, 150);
        reply.then(dataLine({ { "content", "late but alive" }, { "msg_finished", true } }));
        return reply;
    };
    Recorder r;
    ask(r, params("h1", "/api/v1/chat", false, true, 1000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("late but alive"));
    const QString prefix = QStringLiteral(
        "ZoAiChatClient info ZoAiChatClientImpl::onHttpHeartbeatResponse heartbeat data "
        "captured, request_id: [h1] [is stream request: 0] server send time: t-1 "
        "client receive time: ");
    int beats = 0;
    for (const QString& line : logs())
        beats += line.startsWith(prefix) && line.endsWith(QLatin1String(" GMT"));
    EXPECT_EQ(beats, 12);
}

TEST_F(HttpAnswers, StreamHeartbeatsDoNotExtendTheWait)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        const QByteArray beat = "event:HeartBeat\ndata:"
            + compact({ { "request_id", "h2" }, { "stream", true } }) + "\n\n";
        for (int i = 0; i < 6; ++i)
            reply.then(beat, 150);
        reply.then(dataLine({ { "content", "too late" }, { "msg_finished", true } }));
        return reply;
    };
    Recorder r;
    ask(r, params("h2", "/api/v1/chat", false, true, 400));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value("code").toInt(), 60007);
}

TEST_F(HttpAnswers, HeartbeatLookalikesAndStrayBeats)
{
    server->responder = [](const ReceivedRequest&) {
        ScriptedReply reply = eventStream();
        reply.then("event:heartbeat\ndata:{\"time\":\"x\"}\n\n");
        reply.then("event:heartbeat\ndata:" + compact({ { "request_id", "nobody" } }) + "\n\n");
        // With a space the event is not a heartbeat: its data line is an ordinary answer.
        reply.then(
            "event: heartbeat\n" + dataLine({ { "content", "plain" }, { "msg_finished", true } }));
        return reply;
    };
    Recorder r;
    ask(r, params("h3", "/api/v1/chat"));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("plain"));
    EXPECT_TRUE(logs().contains(QStringLiteral(
        "ZoAiChatClient warning ZoAiChatClientImpl::onHttpHeartbeatResponse request_id empty")));
    EXPECT_TRUE(logs().contains(
        QStringLiteral("ZoAiChatClient warning ZoAiChatClientImpl::onHttpHeartbeatResponse "
                       "request_id: [nobody] callback not existed")));
}

TEST_F(HttpAnswers, HeartbeatMarkOutlivesItsReadRun)
{
    // The same bytes in one read, and cut right after the heartbeat event line: the results are
    // the same either way.
    for (const bool split : { false, true }) {
        const QString id = split ? QStringLiteral("h4-split") : QStringLiteral("h4-whole");
        const QByteArray first
            = dataLine({ { "content_seq", 1 }, { "content", "first" } }) + "event:heartbeat\n";
        const QByteArray second = "data:" + compact({ { "request_id", id }, { "stream", true } })
            + "\n\n"
            + dataLine({ { "content_seq", 2 }, { "content", "answer" }, { "msg_finished", true } });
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
        ask(r, params(id, "/api/v1/chat"));
        ASSERT_TRUE(waitFor([&] { return !r.calls.empty(); }));
        spin(100);
        server->release();
        ASSERT_TRUE(waitFor([&] { return r.done(); }));
        ASSERT_EQ(r.calls.size(), 2u) << qPrintable(id);
        EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("first"));
        EXPECT_EQ(r.calls[1].data().value("content").toString(), QStringLiteral("answer"));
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
        reply.then(dataLine({ { "content_seq", 1 } }));
        reply.thenHeld(dataLine({ { "content_seq", 2 }, { "msg_finished", true } }));
        return reply;
    };
    Recorder r;
    ask(r, params("d1", "/api/v1/chat"));
    ASSERT_TRUE(waitFor([&] { return r.calls.size() == 1; }));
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
        reply.then(dataLine({ { "content_seq", 1 } })
            + dataLine({ { "content_seq", 2 }, { "msg_finished", true } }));
        return reply;
    };
    int calls = 0;
    engine->request(
        "chat", "chat", params("d2", "/api/v1/chat"), QJsonObject(), [&](QJsonValue, bool) {
            ++calls;
            engine.reset();
            return false;
        });
    ASSERT_TRUE(waitFor([&] { return calls > 0; }));
    spin(200);
    EXPECT_EQ(calls, 1);
}

TEST_F(HttpAnswers, RequestSentAgainFromItsErrorResultRunsToItsEnd)
{
    int sends = 0;
    server->responder = [&](const ReceivedRequest&) {
        ++sends;
        if (sends == 1)
            return ScriptedReply::json(200, "not json at all");
        return ScriptedReply::json(200, R"({"code":0,"data":{"content":"second try"}})");
    };
    Recorder again;
    std::vector<Delivery> first;
    engine->request(
        "chat", "chat", params("a1", "/api/v1/chat"), QJsonObject(), [&](QJsonValue v, bool f) {
            first.push_back(Delivery { v.toObject(), f });
            // The caller tries once more under the same id, from inside the error result.
            ask(again, params("a1", "/api/v1/chat"));
            return false;
        });
    ASSERT_TRUE(waitFor([&] { return again.done(); }));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].data().value("code").toInt(), 60003);
    EXPECT_EQ(again.calls[0].data().value("content").toString(), QStringLiteral("second try"));
}

TEST_F(HttpAnswers, BodiesReachTheLogOnlyAtTheDebugLevelAndOnlyInPart)
{
    server->responder = [](const ReceivedRequest&) {
        return ScriptedReply::json(200,
            compact({ { "code", 0 },
                { "data",
                    QJsonObject { { "content",
                        QString(QStringLiteral("ANSWER-TEXT ") + QString(50000, 'a')) } } } }));
    };
    const QJsonObject question { { "question",
        QString(QStringLiteral("QUESTION-TEXT ") + QString(100000, 'q')) } };
    const int packedSize
        = (QByteArray(R"({"action":"chat","data":)") + compact(question) + "}").size();
    const auto longestLine = [] {
        int longest = 0;
        for (const QString& line : logs())
            longest = qMax(longest, line.size());
        return longest;
    };

    Recorder atInfo;
    ask(atInfo, params("l1", "/api/v1/chat"), question);
    ASSERT_TRUE(waitFor([&] { return atInfo.done(); }));
    EXPECT_FALSE(logContains(QStringLiteral("QUESTION-TEXT")));
    EXPECT_FALSE(logContains(QStringLiteral("ANSWER-TEXT")));
    EXPECT_TRUE(
        logContains(QStringLiteral("ZoAiChatClientImpl::pack request_id: [l1] event_data: [")
            + QString::number(packedSize) + QStringLiteral(" bytes]")));
    EXPECT_TRUE(logContains(QStringLiteral("onAgentMessage request_id: [l1] event_data: [")));
    EXPECT_LT(longestLine(), 2000);

    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("debug"));
    Recorder atDebug;
    ask(atDebug, params("l2", "/api/v1/chat"), question);
    ASSERT_TRUE(waitFor([&] { return atDebug.done(); }));
    ZoHostProfile::instance().remove(QStringLiteral("log/level"));
    EXPECT_TRUE(logContains(QStringLiteral("ZoAiChatClient debug ZoAiChatClientImpl::pack "
                                           "request_id: [l2] event_data: [{\"action\":\"chat\"")));
    EXPECT_TRUE(
        logContains(QStringLiteral("ZoAiChatClient debug ZoAiChatClientImpl::onAgentMessage "
                                   "request_id: [l2] event_data: [{\"code\":0")));
    EXPECT_TRUE(logContains(QStringLiteral("... (%1 bytes)]").arg(packedSize)));
    // A debug line holds at most 8 KiB of a body.
    EXPECT_LT(longestLine(), 8192 + 200);
}

TEST_F(HttpAnswers, LastLineCutByTheNetworkIsNoUnit)
{
    // The same stream that stops in the middle of its second line: ended cleanly, that line is
    // the last unit (and not JSON); cut by the network (a chunked reply without its last chunk),
    // it is only a fragment, and the request ends because the reply did.
    const QByteArray text
        = dataLine({ { "content_seq", 1 }, { "content", "a" } }) + R"(data: {"code":0,"da)";
    for (const bool chunked : { false, true }) {
        server->responder = [chunked, text](const ReceivedRequest&) {
            if (!chunked)
                return eventStream().then(text);
            ScriptedReply reply = ScriptedReply::head(200,
                { { "Content-Type", "text/event-stream" }, { "Transfer-Encoding", "chunked" } });
            reply.then(QByteArray::number(text.size(), 16) + "\r\n" + text + "\r\n");
            return reply;
        };
        Recorder r;
        ask(r, params(chunked ? "cut-chunked" : "cut-clean", "/api/v1/stream", false, true, 60000));
        ASSERT_TRUE(waitFor([&] { return r.done(); }));
        ASSERT_EQ(r.calls.size(), 2u);
        EXPECT_EQ(r.calls[0].data().value("content").toString(), QStringLiteral("a"));
        const QJsonObject error = r.calls[1].data();
        EXPECT_EQ(error.value("code").toInt(), chunked ? 60006 : 60003);
        if (chunked) {
            EXPECT_TRUE(error.value("msg").toString().contains(
                QLatin1String("reply ended before its final section: ")))
                << qPrintable(error.value("msg").toString());
        }
    }
}
