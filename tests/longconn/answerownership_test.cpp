// Every answer of the long connection reaches its own request and no other, with push SDKs that do
// only what the interface promises: send() may answer 0, the same number every time, or its own
// count, and the numbers its answers carry need not be any of those. Each row runs against the test
// push SDK plug-in, loaded through the host's plug-in loader and steered to behave that way.
#include "../api/homethread.h"
#include "longconnengine.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QJsonDocument>
#include <chrono>
#include <cstdio>
#include <string>

using namespace zoai::test;
using ai_notify::protocol::MessageItem;
using SendResults = TestPushSdkControl::SendResults;

namespace {

const char* nameOf(SendResults results)
{
    switch (results) {
    case SendResults::Counted:
        return "counted";
    case SendResults::Zero:
        return "zero";
    case SendResults::Constant:
        return "constant";
    }
    return "?";
}

// One section of an answer, its text naming the request and the section.
MessageItem section(const QString& id, int seq, bool last, const QString& text)
{
    std::map<std::string, std::string> header { { "request_id", id.toStdString() },
        { "status", "200" }, { "response_order_seq", std::to_string(seq) } };
    if (last)
        header["response_finished"] = "true";
    return message(header, ok(QJsonObject { { QStringLiteral("text"), text } }));
}

QString textOf(const Results& results, int i)
{
    return results.data(i).value(QStringLiteral("text")).toString();
}

// How an answer reaches the client: as an answer to a send (with a number), or pushed (without).
enum class Road {
    OwnSendResult, ///< the number send() gave this request's envelope
    AnotherSendResult, ///< the number send() gave another request's envelope
    Unrelated, ///< a number send() never gave
    Pushed,
};

class AnyPushSdk : public LongConnEngine
{
protected:
    void deliver(Road road, const MessageItem& item, quint64 own, quint64 another)
    {
        switch (road) {
        case Road::OwnSendResult:
            sdk->respond(own, item);
            break;
        case Road::AnotherSendResult:
            sdk->respond(another, item);
            break;
        case Road::Unrelated:
            sdk->respond(unrelated++, item);
            break;
        case Road::Pushed:
            sdk->push(item);
            break;
        }
    }

    quint64 unrelated = 0xfeed0000u;
};

struct AnswerCase
{
    const char* name;
    SendResults results;
    Road road;
};

class AnswersOfAnySdk : public AnyPushSdk, public ::testing::WithParamInterface<AnswerCase>
{
};

// Three requests in flight, each answered in three sections that come back shuffled and
// interleaved: every caller gets its own sections, in order, the last one final.
TEST_P(AnswersOfAnySdk, ReachEveryRequestInOrder)
{
    const AnswerCase& c = GetParam();
    status(5);
    sdk->setSendResults(c.results);
    Results r[3];
    QString ids[3];
    for (int i = 0; i < 3; ++i) {
        ids[i] = QStringLiteral("any-%1").arg(i);
        request(ids[i], r[i], 30000);
    }
    const QList<TestPushSdkSent> sent = sdk->sent();
    ASSERT_EQ(sent.size(), 3);
    // Handed over whatever send() answered: none of them ended at once.
    EXPECT_EQ(events(QStringLiteral("copilot_sdksend")).size(), 3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(registered(ids[i]));
        EXPECT_EQ(record(ids[i])->transportState, 1u);
        EXPECT_EQ(r[i].size(), 0);
    }

    for (const int seq : { 3, 1, 2 }) {
        for (int i = 0; i < 3; ++i)
            deliver(c.road,
                section(ids[i], seq, seq == 3, ids[i] + QLatin1Char('/') + QString::number(seq)),
                sent[i].id, sent[(i + 1) % 3].id);
        spin(2);
    }
    ASSERT_TRUE(waitFor([&] { return r[0].size() == 3 && r[1].size() == 3 && r[2].size() == 3; }))
        << r[0].size() << r[1].size() << r[2].size();
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(textOf(r[i], n), ids[i] + QLatin1Char('/') + QString::number(n + 1));
        EXPECT_EQ(r[i].finished, QList<bool>({ false, false, true })) << i;
        EXPECT_FALSE(registered(ids[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Sdks, AnswersOfAnySdk,
    ::testing::Values(
        AnswerCase { "counted_own_number", SendResults::Counted, Road::OwnSendResult },
        AnswerCase {
            "counted_another_sends_number", SendResults::Counted, Road::AnotherSendResult },
        AnswerCase { "counted_unrelated_numbers", SendResults::Counted, Road::Unrelated },
        AnswerCase { "counted_pushed", SendResults::Counted, Road::Pushed },
        AnswerCase { "zero_own_number", SendResults::Zero, Road::OwnSendResult },
        AnswerCase { "zero_unrelated_numbers", SendResults::Zero, Road::Unrelated },
        AnswerCase { "zero_pushed", SendResults::Zero, Road::Pushed },
        AnswerCase { "constant_own_number", SendResults::Constant, Road::OwnSendResult },
        AnswerCase { "constant_unrelated_numbers", SendResults::Constant, Road::Unrelated },
        AnswerCase { "constant_pushed", SendResults::Constant, Road::Pushed }),
    [](const ::testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

// An SDK may answer before send() returns. The answer is the request's own, whatever number
// send() then gives.
class AnsweredInsideSend : public AnyPushSdk, public ::testing::WithParamInterface<SendResults>
{
};

TEST_P(AnsweredInsideSend, IsTheRequestsOwnAnswer)
{
    status(5);
    sdk->setSendResults(GetParam());
    sdk->answerInsideNextSend(
        section(QStringLiteral("inside"), 1, true, QStringLiteral("at once")));
    Results r;
    request(QStringLiteral("inside"), r, 30000);
    // Handled on this thread inside send(), before request() returned.
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r.finished.first());
    EXPECT_EQ(textOf(r, 0), QStringLiteral("at once"));
    EXPECT_FALSE(registered(QStringLiteral("inside")));
    EXPECT_EQ(sdk->sent().size(), 1);
    EXPECT_EQ(events(QStringLiteral("copilot_sdksend")).size(), 1);
    // Nothing is left to end it twice.
    spin(20);
    EXPECT_EQ(r.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Sdks, AnsweredInsideSend,
    ::testing::Values(SendResults::Counted, SendResults::Zero, SendResults::Constant),
    [](const ::testing::TestParamInfo<SendResults>& row) {
        return std::string(nameOf(row.param));
    });

// An SDK that answers 0 and never sends or answers anything: the engine cannot know, so the
// request counts as handed over and ends at its time-out, as any unanswered request does.
TEST_F(AnyPushSdk, AFrameTheSdkDropsEndsAtItsTimeout)
{
    status(5);
    sdk->refuseSends(true);
    Results r;
    request(QStringLiteral("dropped"), r, 300);
    ASSERT_TRUE(registered(QStringLiteral("dropped")));
    EXPECT_EQ(record(QStringLiteral("dropped"))->transportState, 1u);
    EXPECT_EQ(events(QStringLiteral("copilot_sdksend")).size(), 1);
    EXPECT_EQ(r.size(), 0);
    ASSERT_TRUE(waitFor([&] { return r.size() == 1; }));
    EXPECT_EQ(r.data(0),
        (QJsonObject { { QStringLiteral("code"), 500 },
            { QStringLiteral("msg"), QStringLiteral("wait response timeout") } }));
    sdk->refuseSends(false);
}

// A request id used again while its first request is in flight: the first ends with 60011, and a
// late answer of its send comes after the second request was made. The second request gets
// exactly one final result either way; whose answer it is depends on what can tell them apart.
struct ReplacedCase
{
    const char* name;
    SendResults results;
    bool pushed; ///< the late answer comes pushed, without a number
    /// The second request is handed over before the late answer comes (else the connection is
    /// down and it waits in the send buffer).
    bool secondHandedOver;
    /// The late answer is known to be the first request's, and dropped.
    bool toldApart;
};

class ReplacedRequest : public AnyPushSdk, public ::testing::WithParamInterface<ReplacedCase>
{
};

TEST_P(ReplacedRequest, ItsLateAnswerReachesTheNewOneOnlyWhereNothingTellsThemApart)
{
    const ReplacedCase& c = GetParam();
    const QString id = QStringLiteral("req-again");
    status(5);
    sdk->setSendResults(c.results);
    Results first, second;
    request(id, first, 30000);
    ASSERT_EQ(sdk->sent().size(), 1);
    const quint64 firstSend = sdk->sent()[0].id;
    if (!c.secondHandedOver)
        status(3);
    request(id, second, 30000);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first.data(0).value(QStringLiteral("code")).toInt(), 60011);
    EXPECT_EQ(sdk->sent().size(), c.secondHandedOver ? 2 : 1);

    const MessageItem late = section(id, 1, true, QStringLiteral("the first one's answer"));
    if (c.pushed)
        sdk->push(late);
    else
        sdk->respond(firstSend, late);
    spin(5);
    EXPECT_EQ(second.size(), c.toldApart ? 0 : 1);

    if (!c.secondHandedOver) {
        status(5);
        ASSERT_EQ(sdk->sent().size(), 2);
    }
    sdk->respond(sdk->sent()[1].id, section(id, 1, true, QStringLiteral("its own answer")));
    ASSERT_TRUE(waitFor([&] { return second.size() == 1; }));
    spin(5);
    ASSERT_EQ(second.size(), 1);
    EXPECT_TRUE(second.finished.first());
    EXPECT_EQ(textOf(second, 0),
        c.toldApart ? QStringLiteral("its own answer") : QStringLiteral("the first one's answer"));
    EXPECT_EQ(first.size(), 1);
    EXPECT_FALSE(registered(id));
}

INSTANTIATE_TEST_SUITE_P(Sdks, ReplacedRequest,
    ::testing::Values(
        // The SDK's numbers tell the sends apart.
        ReplacedCase { "counted_numbers", SendResults::Counted, false, true, true },
        // Nothing does: documented next to the 60011 text.
        ReplacedCase { "zero_numbers", SendResults::Zero, false, true, false },
        ReplacedCase { "constant_numbers", SendResults::Constant, false, true, false },
        ReplacedCase { "counted_pushed", SendResults::Counted, true, true, false },
        // Not handed over yet: nothing of the new request can have been answered.
        ReplacedCase { "counted_not_handed_over", SendResults::Counted, false, false, true },
        ReplacedCase { "zero_not_handed_over", SendResults::Zero, false, false, true },
        ReplacedCase { "constant_not_handed_over", SendResults::Constant, false, false, true },
        ReplacedCase { "pushed_not_handed_over", SendResults::Zero, true, false, true }),
    [](const ::testing::TestParamInfo<ReplacedCase>& row) { return std::string(row.param.name); });

// "api_header" may set the envelope's request id. Answers find their request by that id alone, so
// one that names another request in flight is refused before anything is sent.
struct EnvelopeIdCase
{
    const char* name;
    const char* header;
    const char* value;
    /// The request in flight under "req-owner" is an HTTP one.
    bool ownerHttp;
    bool refused;
};

class EnvelopeId : public AnyPushSdk, public ::testing::WithParamInterface<EnvelopeIdCase>
{
};

TEST_P(EnvelopeId, NamingAnotherRequestInFlightIsRefused)
{
    const EnvelopeIdCase& c = GetParam();
    status(5);
    Results owner;
    if (c.ownerHttp)
        registerOnly(QStringLiteral("req-owner"), owner, true);
    else
        request(QStringLiteral("req-owner"), owner, 30000);
    const int sentBefore = sdk->sent().size();

    Results r;
    engine->request("chat", "ask",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("req-self") },
            { QStringLiteral("timeout_ms"), 30000 },
            { QStringLiteral("api_header"),
                QJsonObject { { QLatin1String(c.header), QLatin1String(c.value) } } } },
        QJsonObject { { QStringLiteral("q"), QStringLiteral("hi") } }, r.callback());
    if (c.refused) {
        ASSERT_EQ(r.size(), 1);
        EXPECT_TRUE(r.finished.first());
        EXPECT_EQ(r.data(0),
            (QJsonObject { { QStringLiteral("code"), 60005 },
                { QStringLiteral("msg"),
                    QStringLiteral("\"api_header\" request id [req-owner] names another request "
                                   "in flight") } }));
        EXPECT_EQ(sdk->sent().size(), sentBefore);
        EXPECT_FALSE(registered(QStringLiteral("req-self")));
    } else {
        EXPECT_EQ(r.size(), 0);
        ASSERT_EQ(sdk->sent().size(), sentBefore + 1);
        EXPECT_EQ(decodePayload(sdk->sent().last().payload).header.at("request_id"), c.value);
        EXPECT_TRUE(registered(QStringLiteral("req-self")));
    }
    // The request the id names is left as it was, and still gets its own answer.
    ASSERT_TRUE(registered(QStringLiteral("req-owner")));
    EXPECT_EQ(owner.size(), 0);
    engine->onAgentMessage(section(QStringLiteral("req-owner"), 1, true, QStringLiteral("mine")));
    ASSERT_EQ(owner.size(), 1);
    EXPECT_EQ(textOf(owner, 0), QStringLiteral("mine"));
}

INSTANTIATE_TEST_SUITE_P(Headers, EnvelopeId,
    ::testing::Values(EnvelopeIdCase { "names_a_request_in_flight", "X-Client-Request-ID",
                          "req-owner", false, true },
        EnvelopeIdCase { "in_another_letter_case", "x-request-id", "req-owner", false, true },
        EnvelopeIdCase {
            "names_an_http_request_in_flight", "X-Request-ID", "req-owner", true, true },
        EnvelopeIdCase { "names_its_own_id", "X-Client-Request-ID", "req-self", false, false },
        EnvelopeIdCase {
            "names_no_request_in_flight", "X-Client-Request-ID", "req-nobody", false, false }),
    [](const ::testing::TestParamInfo<EnvelopeIdCase>& row) {
        return std::string(row.param.name);
    });

// The other way round: a request whose envelope carries the id of one that comes later. The
// answers of its send are told from the later request's by the SDK's numbers, as a replaced
// request's are.
TEST_F(AnyPushSdk, AnEarlierEnvelopeUnderALaterRequestsIdIsNotItsAnswer)
{
    status(5);
    Results early, later;
    engine->request("chat", "ask",
        QJsonObject { { QStringLiteral("request_id"), QStringLiteral("req-early") },
            { QStringLiteral("timeout_ms"), 30000 },
            { QStringLiteral("api_header"),
                QJsonObject {
                    { QStringLiteral("X-Client-Request-ID"), QStringLiteral("req-later") } } } },
        QJsonObject {}, early.callback());
    request(QStringLiteral("req-later"), later, 30000);
    ASSERT_EQ(sdk->sent().size(), 2);
    sdk->respond(sdk->sent()[0].id,
        section(QStringLiteral("req-later"), 1, true, QStringLiteral("the early one's")));
    spin(5);
    EXPECT_EQ(later.size(), 0);
    sdk->respond(sdk->sent()[1].id,
        section(QStringLiteral("req-later"), 1, true, QStringLiteral("its own")));
    ASSERT_TRUE(waitFor([&] { return later.size() == 1; }));
    EXPECT_EQ(textOf(later, 0), QStringLiteral("its own"));
    EXPECT_EQ(early.size(), 0);
}

// A whole chat turn from a client on its own thread, against SDKs whose send() answers 0 or the
// same number every time and whose answers carry numbers of their own.
class ChatTurn : public AnyPushSdk, public ::testing::WithParamInterface<SendResults>
{
};

TEST_P(ChatTurn, FromAClientThreadIsAnsweredInOrder)
{
    status(0);
    sdk->setSendResults(GetParam());
    sdk->setStatusAfterRegister(5);
    HomeThread home;
    IZoAiChatClient* client = nullptr;
    home.run([&] { client = CreateChatClient(); });
    ASSERT_NE(client, nullptr);
    Results r;
    const auto start = std::chrono::steady_clock::now();
    home.run([&] {
        client->request("chat", "ask",
            QJsonObject { { QStringLiteral("component"), QStringLiteral("writer") },
                { QStringLiteral("request_id"), QStringLiteral("turn-any") } },
            QJsonObject { { QStringLiteral("q"), QStringLiteral("hello") } }, r.callback());
    });
    ASSERT_TRUE(waitFor([&] { return sdk->sent().size() == 1; }));
    const quint64 sendResult = sdk->sent().first().id;
    EXPECT_EQ(
        sendResult, GetParam() == SendResults::Zero ? 0u : TestPushSdkControl::kConstantSendResult);

    const char* texts[] = { "", "Hel", "lo ", "there" };
    quint64 number = 0xabc00000u;
    for (const int seq : { 3, 1, 2 }) {
        sdk->respond(number++,
            section(QStringLiteral("turn-any"), seq, seq == 3, QLatin1String(texts[seq])));
        spin(2);
    }
    ASSERT_TRUE(waitFor([&] { return r.size() == 3; }));
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start)
                             .count();
    QString joined;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(textOf(r, i), QLatin1String(texts[i + 1])) << i;
        EXPECT_EQ(r.threads[i], home.thread());
        joined += textOf(r, i);
    }
    EXPECT_EQ(r.finished, QList<bool>({ false, false, true }));
    EXPECT_FALSE(registered(QStringLiteral("turn-any")));
    std::printf("long-connection turn | send() answers %-8s | %d sections in order, last final | "
                "%lld ms | \"%s\"\n",
        nameOf(GetParam()), r.size(), ms, qPrintable(joined));

    // One completion event; the final section came before the second, so it takes the flags of
    // the section that completed the delivery.
    bool completed = false;
    for (const ZoCapturedEvent& e : events(QStringLiteral("copilot_sdkreceive"))) {
        if (e.fields.value(QStringLiteral("request_id")) == QLatin1String("turn-any")
            && e.fields.value(QStringLiteral("status")).startsWith(QLatin1String("finished")))
            completed = true;
    }
    EXPECT_TRUE(completed);
    home.run([&] { DestroyChatClient(client); });
}

INSTANTIATE_TEST_SUITE_P(Sdks, ChatTurn,
    ::testing::Values(SendResults::Zero, SendResults::Constant),
    [](const ::testing::TestParamInfo<SendResults>& row) {
        return std::string(nameOf(row.param));
    });

} // namespace
