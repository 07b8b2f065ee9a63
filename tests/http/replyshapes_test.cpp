// SPDX-License-Identifier: Apache-2.0
// Replies as servers really shape them, whatever their Content-Type says: a stream served as JSON
// or without a type reaches the caller unit by unit as its lines arrive, while a lone JSON body
// waits for the reply's end to be the final answer; an error status whose body is not JSON is
// reported with its status and a bounded quote of the body, and only a transfer the network cut is
// treated as cut. Real HTTPS over loopback, once per transport.
#include "httptestsupport.h"

#include <QtCore/QRegularExpression>
#include <ostream>
#include <string>

using namespace httptest;
using zoai::test::spin;
using zoai::test::waitFor;

namespace {

using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray sectionJson(int seq, bool last)
{
    QJsonObject data { { QStringLiteral("content_seq"), seq },
        { QStringLiteral("content"), QStringLiteral("s%1").arg(seq) } };
    if (last)
        data.insert(QStringLiteral("msg_finished"), true);
    return compact({ { QStringLiteral("code"), 0 }, { QStringLiteral("data"), data } });
}

QByteArray dataLine(int seq, bool last = false)
{
    return QByteArrayLiteral("data: ") + sectionJson(seq, last) + QByteArrayLiteral("\n\n");
}

QByteArray jsonLine(int seq, bool last = false)
{
    return sectionJson(seq, last) + QByteArrayLiteral("\n");
}

QString contentOf(const Delivery& call)
{
    return call.data().value(QStringLiteral("content")).toString();
}

// ---------------------------------------------------------------------------------------------

struct LineEndCase
{
    const char* name;
    const char* contentType; ///< null: no Content-Type header
    /// Sent at once; the rest waits until the test lets it go.
    QByteArray first;
    QByteArray rest;
    /// Sections the caller has while the rest is held: every one whose line end has arrived,
    /// but a lone body's, which only the reply's end makes the final answer.
    int beforeTheRest;
    /// Sections in all once the reply has ended; the last one is final.
    int total;
};

void PrintTo(const LineEndCase& c, std::ostream* os)
{
    *os << c.name;
}

const LineEndCase kLineEndCases[] = {
    { "event_stream", "text/event-stream", dataLine(1), dataLine(2, true), 1, 2 },
    { "event_stream_served_as_json", "application/json", dataLine(1), dataLine(2, true), 1, 2 },
    { "event_stream_served_as_json_utf8", "application/json; charset=utf-8",
        dataLine(1) + dataLine(2), dataLine(3, true), 2, 3 },
    { "event_stream_without_a_type", nullptr, dataLine(1), dataLine(2, true), 1, 2 },
    { "event_stream_served_as_text", "text/plain", dataLine(1), dataLine(2, true), 1, 2 },
    // Lines of JSON without "data:": the first may be the whole body until the second comes.
    { "json_lines", "application/x-ndjson", jsonLine(1) + jsonLine(2), jsonLine(3, true), 2, 3 },
    { "json_lines_served_as_json", "application/json", jsonLine(1) + jsonLine(2), jsonLine(3, true),
        2, 3 },
    // A lone body that does not say it is the last: the end of the reply makes it final.
    { "lone_json_body_with_line_end", "application/json",
        R"({"code":0,"data":{"content":"whole"}})"
        "\n",
        QByteArray(), 0, 1 },
    { "lone_json_body_with_crlf_without_a_type", nullptr,
        R"({"code":0,"data":{"content":"whole"}})"
        "\r\n\r\n",
        QByteArray(), 0, 1 },
    { "lone_json_body_after_a_heartbeat", "application/json",
        "event:heartbeat\ndata:{\"request_id\":\"x\"}\n\n"
        R"({"code":0,"data":{"content":"whole"}})"
        "\n",
        QByteArray(), 0, 1 },
};

class UnitsAtTheirLineEnd : public HttpFixture, public ::testing::WithParamInterface<LineEndCase>
{
};

} // namespace

TEST_P(UnitsAtTheirLineEnd, ReachTheCallerBeforeTheReplyGoesOn)
{
    const LineEndCase& c = GetParam();
    server->responder = [&c](const ReceivedRequest&) {
        Headers headers;
        if (c.contentType)
            headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(c.contentType)));
        return ScriptedReply::head(200, headers).then(c.first).thenHeld(c.rest);
    };
    Recorder r;
    ask(r,
        params(QStringLiteral("line-") + QLatin1String(c.name), QStringLiteral("/api/v1/chat"),
            false, true, 60000));
    if (c.beforeTheRest > 0) {
        ASSERT_TRUE(waitFor([&] { return int(r.calls.size()) >= c.beforeTheRest; }))
            << "sections wait for what comes after them";
    }
    // Whatever else could come before the rest has had its time.
    spin(150);
    ASSERT_EQ(int(r.calls.size()), c.beforeTheRest);
    for (const Delivery& call : r.calls)
        EXPECT_FALSE(call.finished);

    server->release();
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(int(r.calls.size()), c.total);
    for (int i = 0; i < c.total; ++i) {
        EXPECT_EQ(r.calls[size_t(i)].finished, i == c.total - 1) << i;
        const QString expected
            = c.total > 1 ? QStringLiteral("s%1").arg(i + 1) : QStringLiteral("whole");
        EXPECT_EQ(contentOf(r.calls[size_t(i)]), expected) << i;
    }
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, UnitsAtTheirLineEnd, ::testing::ValuesIn(kLineEndCases),
    [](const ::testing::TestParamInfo<LineEndCase>& row) { return std::string(row.param.name); });

namespace {

// ---------------------------------------------------------------------------------------------

struct ErrorBodyCase
{
    const char* name;
    int status;
    Headers headers;
    QByteArray body;
    int code;
    /// The whole "msg", as a regular expression.
    const char* msg;
};

void PrintTo(const ErrorBodyCase& c, std::ostream* os)
{
    *os << c.name;
}

const char kNginx502[] = "<html>\r\n"
                         "<head><title>502 Bad Gateway</title></head>\r\n"
                         "<body>\r\n"
                         "<center><h1>502 Bad Gateway</h1></center>\r\n"
                         "<hr><center>nginx</center>\r\n"
                         "</body>\r\n"
                         "</html>\r\n";

const Headers kText { { "Content-Type", "text/plain" } };

const ErrorBodyCase kErrorBodyCases[] = {
    { "text_without_line_end", 500, kText, "Internal Server Error", 60003,
        R"(^err: \[[^\]]+\] status: \[500\] data: \[Internal Server Error\]$)" },
    { "text_without_a_type", 500, {}, "Internal Server Error", 60003,
        R"(^err: \[[^\]]+\] status: \[500\] data: \[Internal Server Error\]$)" },
    { "text_with_line_end", 503, kText, "Service Unavailable\r\n", 60003,
        R"(^err: \[[^\]]+\] status: \[503\] data: \[Service Unavailable\]$)" },
    { "not_found_text", 404, kText, "404 page not found\n", 60003,
        R"(^err: \[[^\]]+\] status: \[404\] data: \[404 page not found\]$)" },
    // A page of lines: its first line is not JSON.
    { "html_page_of_a_proxy", 502, { { "Content-Type", "text/html" } }, kNginx502, 60003,
        R"(^err: \[[^\]]+\] status: \[502\] data: \[<html>\]$)" },
    { "long_text_is_quoted_cut", 500, kText, QByteArray(10000, 'x'), 60003,
        R"(^err: \[[^\]]+\] status: \[500\] data: \[x{4096}\.\.\. \(cut, 10000 bytes\)\]$)" },
    // The same text, cut by the network before the length the head announced.
    { "text_cut_by_the_network", 500,
        { { "Content-Type", "text/plain" }, { "Content-Length", "100" } }, "Internal Server Error",
        60006,
        R"(^err: \[\d+: reply ended before its final section: .+\] status: \[500\] data: \[\]$)" },
    { "empty_body", 500, kText, QByteArray(), 60006,
        R"(^err: \[\d+: reply ended before its final section.*\] status: \[500\] data: \[\]$)" },
    { "success_status_with_text", 200, kText, "OK", 60003,
        R"(^err: \[[^\]]+\] status: \[200\] data: \[OK\]$)" },
};

class ErrorStatusBodies : public HttpFixture, public ::testing::WithParamInterface<ErrorBodyCase>
{
};

} // namespace

TEST_P(ErrorStatusBodies, EndTheRequestAtOnceWithWhatTheyHold)
{
    const ErrorBodyCase& c = GetParam();
    server->responder = [&c](const ReceivedRequest&) {
        ScriptedReply reply = ScriptedReply::head(c.status, c.headers);
        if (!c.body.isEmpty())
            reply.then(c.body);
        return reply;
    };
    Recorder r;
    // A time-out far away: the end comes from the reply.
    ask(r,
        params(QStringLiteral("status-") + QLatin1String(c.name), QStringLiteral("/api/v1/chat"),
            false, true, 60000));
    ASSERT_TRUE(waitFor([&] { return r.done(); }));
    ASSERT_EQ(r.calls.size(), 1u);
    const QJsonObject error = r.calls[0].data();
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), c.code);
    const QString msg = error.value(QStringLiteral("msg")).toString();
    EXPECT_TRUE(QRegularExpression(QLatin1String(c.msg)).match(msg).hasMatch()) << qPrintable(msg);
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorStatusBodies, ::testing::ValuesIn(kErrorBodyCases),
    [](const ::testing::TestParamInfo<ErrorBodyCase>& row) { return std::string(row.param.name); });
