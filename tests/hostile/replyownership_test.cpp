// SPDX-License-Identifier: Apache-2.0
// An "api_header" may set the id an HTTP request goes out under (X-Client-Request-ID or
// X-Request-ID: a tracing id, say) while the request keeps its own. Whatever that id names,
// another request in flight or nothing at all, every unit, every error and every heartbeat of the
// reply belongs to the request that sent it: the sender gets its own outcome at once, and the
// request the id names gets nothing of it. Real HTTPS over loopback, once per transport.
#include "httptestsupport.h"

#include <QtCore/QJsonDocument>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace httptest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray section(int seq, const char* content, bool last = false)
{
    QJsonObject data { { QStringLiteral("content_seq"), seq },
        { QStringLiteral("content"), QLatin1String(content) } };
    if (last)
        data.insert(QStringLiteral("msg_finished"), true);
    return QByteArrayLiteral("data: ")
        + compact({ { QStringLiteral("code"), 0 }, { QStringLiteral("data"), data } })
        + QByteArrayLiteral("\n\n");
}

ScriptedReply eventStream()
{
    return ScriptedReply::head(200, { { "Content-Type", "text/event-stream" } });
}

QByteArray heartbeatNaming(const QString& id)
{
    return QByteArrayLiteral("event:heartbeat\ndata:")
        + compact({ { QStringLiteral("request_id"), id }, { QStringLiteral("stream"), false } })
        + QByteArrayLiteral("\n\n");
}

struct OwnershipCase
{
    const char* name;
    /// The "api_header" name that sets the id the sender goes out under.
    const char* idHeader;
    /// The id names the victim, a request in flight; else a tracing id that names nothing.
    bool namesVictim;
    /// The sender's reply; it is handed the id the sender went out under.
    std::function<ScriptedReply(const QString& sentId)> reply;
    /// What the sender's callback receives: a section's "content", or "#code" for an error
    /// result; the last one is final.
    std::vector<const char*> outcome;
    int senderTimeoutMs = 60000;
    /// The most bytes one unit may hold for this row (0: the default).
    int unitLimit = 0;
};

ScriptedReply jsonAnswer(const QString&)
{
    return ScriptedReply::json(200, R"({"code":0,"data":{"content":"mine"}})");
}

ScriptedReply twoSections(const QString&)
{
    return eventStream().then(section(1, "s1")).then(section(2, "s2", true), 20);
}

// The service names the request in its heartbeats by the id it received.
ScriptedReply heartbeatsThenAnswer(const QString& sentId)
{
    ScriptedReply reply = eventStream();
    for (int i = 0; i < 6; ++i)
        reply.then(heartbeatNaming(sentId), 150);
    return reply.then(section(1, "alive", true));
}

const OwnershipCase kCases[] = {
    { "json_answer", "X-Request-ID", true, jsonAnswer, { "mine" } },
    { "stream", "X-Client-Request-ID", true, twoSections, { "s1", "s2" } },
    { "tracing_id_json_answer", "X-Request-ID", false, jsonAnswer, { "mine" } },
    { "tracing_id_stream", "X-Request-ID", false, twoSections, { "s1", "s2" } },
    { "answer_not_json", "X-Request-ID", true,
        [](const QString&) { return ScriptedReply::json(200, "not json at all"); }, { "#60003" } },
    { "stream_line_not_json", "X-Client-Request-ID", true,
        [](const QString&) { return eventStream().then(section(1, "s1")).then("id: 7\n\n", 20); },
        { "s1", "#60003" } },
    { "error_status_with_empty_body", "X-Request-ID", true,
        [](const QString&) { return ScriptedReply::json(502, QByteArray()); }, { "#60006" } },
    { "stream_cut_before_its_final_section", "X-Request-ID", true,
        [](const QString&) { return eventStream().then(section(1, "s1")); }, { "s1", "#60006" } },
    { "closed_before_any_status", "X-Client-Request-ID", true,
        [](const QString&) { return ScriptedReply {}; }, { "#60006" } },
    { "unit_beyond_the_limit", "X-Request-ID", true,
        [](const QString&) { return eventStream().then(section(1, "far too long for the limit")); },
        { "#60006" }, 60000, 32 },
    // Heartbeats keep the sender alive, well past its time-out, and never the victim.
    { "heartbeats_name_the_sent_id", "X-Request-ID", true, heartbeatsThenAnswer, { "alive" }, 500 },
    { "tracing_id_heartbeats", "X-Request-ID", false, heartbeatsThenAnswer, { "alive" }, 500 },
};

void PrintTo(const OwnershipCase& c, std::ostream* os)
{
    *os << c.name;
}

QString outcomeOf(const Delivery& call)
{
    const QJsonObject data = call.data();
    if (data.contains(QStringLiteral("code")) && data.value(QStringLiteral("code")).toInt() != 0)
        return QStringLiteral("#%1").arg(data.value(QStringLiteral("code")).toInt());
    return data.value(QStringLiteral("content")).toString();
}

class ReplyOwnership : public HttpFixture, public ::testing::WithParamInterface<OwnershipCase>
{
protected:
    void TearDown() override
    {
        ZoHostProfile::instance().setValue(
            QStringLiteral("zocmc/AiChatClient.maxAnswerUnitBytes"), QVariant());
        HttpFixture::TearDown();
    }
};

} // namespace

TEST_P(ReplyOwnership, EveryUnitAndErrorReachesTheRequestThatSentIt)
{
    const OwnershipCase& c = GetParam();
    const QString victimId = QStringLiteral("victim-") + QLatin1String(c.name);
    const QString sentId
        = c.namesVictim ? victimId : QStringLiteral("trace-") + QLatin1String(c.name);
    server->responder = [&](const ReceivedRequest& request) {
        if (request.target.endsWith("/victim"))
            return eventStream().then(section(1, "v1")).thenHeld(section(2, "v2", true));
        return c.reply(QString::fromUtf8(request.header("X-Client-Request-ID")));
    };

    Recorder victim;
    ask(victim, params(victimId, QStringLiteral("/api/victim"), false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return victim.calls.size() == 1; }));
    // A reply takes the limit of its send.
    if (c.unitLimit > 0)
        ZoHostProfile::instance().setValue(
            QStringLiteral("zocmc/AiChatClient.maxAnswerUnitBytes"), c.unitLimit);

    QJsonObject senderParams = params(QStringLiteral("sender-") + QLatin1String(c.name),
        QStringLiteral("/api/sender"), false, true, c.senderTimeoutMs);
    senderParams.insert(
        QStringLiteral("api_header"), QJsonObject { { QLatin1String(c.idHeader), sentId } });
    Recorder sender;
    ask(sender, senderParams);
    // Well inside the sender's own time-out: its outcome comes from its reply.
    ASSERT_TRUE(waitFor([&] { return sender.done(); }, 8000));
    // (Qt's transport sends a request once more when the connection closes before any answer.)
    ASSERT_GE(server->requests.size(), 2);
    EXPECT_EQ(server->requests[1].header("X-Client-Request-ID"), sentId.toUtf8())
        << "the request goes out under the id the caller chose";

    QStringList got;
    for (const Delivery& call : sender.calls)
        got << outcomeOf(call);
    QStringList expected;
    for (const char* piece : c.outcome)
        expected << QLatin1String(piece);
    EXPECT_EQ(got, expected);
    for (std::size_t i = 0; i < sender.calls.size(); ++i)
        EXPECT_EQ(sender.calls[i].finished, i + 1 == sender.calls.size()) << i;

    // The victim heard nothing of it, and goes on to its own end.
    spin(50);
    EXPECT_EQ(victim.calls.size(), 1u);
    server->release();
    ASSERT_TRUE(waitFor([&] { return victim.done(); }));
    ASSERT_EQ(victim.calls.size(), 2u);
    EXPECT_EQ(outcomeOf(victim.calls[0]), QStringLiteral("v1"));
    EXPECT_EQ(outcomeOf(victim.calls[1]), QStringLiteral("v2"));
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, ReplyOwnership, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<OwnershipCase>& row) { return std::string(row.param.name); });
