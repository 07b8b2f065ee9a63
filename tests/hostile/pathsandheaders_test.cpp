// The paths callers in the suite send, with or without their leading "/", reach the service on the
// deployment's base with exactly one "/" between them; paths and header values that could take a
// request elsewhere, or end a line, are refused at once with 60005, on each road they apply to,
// and their acceptance event still carries the request's size, "api_path" and "api_method".
#include "httptestsupport.h"
#include "longconnengine.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

using zoai::test::spin;
using zoai::test::waitFor;

namespace {

constexpr char kApiPath[] = "/api/v1/chat";

QJsonObject defaultData()
{
    return QJsonObject { { QStringLiteral("question"), QStringLiteral("hi") } };
}

// The acceptance event of a request: size of {"action", "data"}, its path and method. A refused
// request id is not checked: the event carries one of the client's own.
void expectAcceptance(const QJsonObject& params, const char* action, const QJsonObject& data,
    const QString& apiPath, const QString& apiMethod, const char* errorCode)
{
    const QList<ZoCapturedEvent> received
        = zoai::test::events(QStringLiteral("copilot_sdkreceive"));
    const ZoCapturedEvent* acceptance = nullptr;
    for (const ZoCapturedEvent& event : received)
        if (event.fields.value(QStringLiteral("role")) == QLatin1String("server"))
            acceptance = &event;
    ASSERT_NE(acceptance, nullptr);
    const QMap<QString, QString>& f = acceptance->fields;
    const QByteArray body = QJsonDocument(
        QJsonObject { { QStringLiteral("action"), QLatin1String(action) },
            { QStringLiteral("data"),
                data } }).toJson(QJsonDocument::Compact);
    const QString requestId = params.value(QStringLiteral("request_id")).toString();
    if (!requestId.contains(QChar(0x2028)))
        EXPECT_EQ(f.value(QStringLiteral("request_id")), requestId);
    else
        EXPECT_FALSE(f.value(QStringLiteral("request_id")).isEmpty());
    EXPECT_EQ(f.value(QStringLiteral("size")), QString::number(body.size()));
    EXPECT_EQ(f.value(QStringLiteral("api_path")), apiPath);
    EXPECT_EQ(f.value(QStringLiteral("api_method")), apiMethod);
    EXPECT_EQ(f.value(QStringLiteral("error_code")), QLatin1String(errorCode));
}

enum Roads { Http = 1, LongConnection = 2, Both = 3 };

struct RefusedRow
{
    const char* name;
    int roads;
    /// Merged over the road's ordinary parameters.
    QJsonObject params;
    /// The refusal's "msg", whole.
    const char* refusal;
    const char* eventType = "chat";
    /// close_session in intranet mode fills "%1" of the path from the data's "chat_sess_id".
    const char* sessionId = nullptr;
};

[[maybe_unused]] void PrintTo(const RefusedRow& row, std::ostream* os)
{
    *os << row.name;
}

QJsonObject path(const QString& value)
{
    return QJsonObject { { QStringLiteral("api_path"), value } };
}

QJsonObject header(const QString& value)
{
    return QJsonObject { { QStringLiteral("api_header"),
        QJsonObject { { QStringLiteral("X-A"), value } } } };
}

QString with(char16_t unit)
{
    return QStringLiteral("1") + QChar(ushort(unit)) + QStringLiteral("2");
}

constexpr char kEncoded[] = "\"api_path\" holds an encoded \"/\", \"\\\" or \"%\"";
constexpr char kClimbs[] = "\"api_path\" climbs above the base path";
constexpr char kControl[] = " holds a control character or line separator";

std::string controlIn(const char* what)
{
    return std::string(what) + kControl;
}

const std::vector<RefusedRow>& refusedRows()
{
    // The texts outlive the table: gtest keeps the rows.
    static const std::string apiHeaderControl = controlIn("\"api_header\" [X-A]");
    static const std::string pathControl = controlIn("\"api_path\"");
    static const std::string requestIdControl = controlIn("\"request_id\"");
    static const std::string componentControl = controlIn("\"component\"");
    static const std::string apiVerControl = controlIn("\"api_ver\"");
    static const std::string eventTypeControl = controlIn("the event type");
    static const std::vector<RefusedRow> table {
        { "bare_path_climbing_out", Http, path(QStringLiteral("api/../../root/x")), kClimbs },
        { "bare_path_starting_with_dot_dot", Http, path(QStringLiteral("../root/x")), kClimbs },
        { "encoded_slash_in_a_segment", Http, path(QStringLiteral("/api/..%2F..%2Froot/x")),
            kEncoded },
        { "encoded_backslash_in_a_bare_path", Http, path(QStringLiteral("api/..%5c..%5croot")),
            kEncoded },
        { "encoded_percent_decoding_to_dots", Http,
            path(QStringLiteral("/api/%252e%252e/%252e%252e/root")), kEncoded },
        { "bare_whole_url", Http, path(QStringLiteral("https://127.0.0.2:1/api/v1/chat")),
            "\"api_path\" is a whole url, not a path" },
        { "bare_path_with_user_info", Http, path(QStringLiteral("user@127.0.0.2/api")),
            "\"api_path\" holds \"@\"" },
        { "bare_path_with_backslashes", Http, path(QStringLiteral("api\\..\\..\\x")),
            "\"api_path\" holds a backslash" },
        { "tab_in_the_path", Http, path(QStringLiteral("/api/v1\t/chat")), pathControl.c_str() },
        { "line_separator_in_a_bare_path", Http, path(QStringLiteral("api/v1\u2028/chat")),
            pathControl.c_str() },
        { "session_id_with_an_encoded_slash", Http, path(QStringLiteral("a/%1/close")), kEncoded,
            "chat", "..%2F..%2Fx" },
        { "session_id_climbing_out_of_a_bare_path", Http, path(QStringLiteral("a/%1/close")),
            kClimbs, "chat", "../../../x" },
        { "api_header_vertical_tab", Both, header(with(u'\v')), apiHeaderControl.c_str() },
        { "api_header_form_feed", Both, header(with(u'\f')), apiHeaderControl.c_str() },
        { "api_header_delete", Both, header(with(u'\x7f')), apiHeaderControl.c_str() },
        { "api_header_escape", Both, header(with(u'\x1b')), apiHeaderControl.c_str() },
        { "api_header_next_line", Both, header(with(u'\u0085')), apiHeaderControl.c_str() },
        { "api_header_line_separator", Both, header(with(u'\u2028')), apiHeaderControl.c_str() },
        { "api_header_paragraph_separator", Both, header(with(u'\u2029')),
            apiHeaderControl.c_str() },
        { "request_id_line_separator", Both,
            QJsonObject { { QStringLiteral("request_id"), with(u'\u2028') } },
            requestIdControl.c_str() },
        { "component_form_feed", Both, QJsonObject { { QStringLiteral("component"), with(u'\f') } },
            componentControl.c_str() },
        { "api_ver_escape", Both, QJsonObject { { QStringLiteral("api_ver"), with(u'\x1b') } },
            apiVerControl.c_str() },
        { "event_type_vertical_tab", Both, QJsonObject(), eventTypeControl.c_str(), "chat\v1" },
    };
    return table;
}

std::vector<RefusedRow> rowsFor(int road)
{
    std::vector<RefusedRow> selected;
    for (const RefusedRow& row : refusedRows())
        if (row.roads & road)
            selected.push_back(row);
    return selected;
}

void merge(QJsonObject& into, const QJsonObject& from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        into.insert(it.key(), it.value());
}

class RefusedOverHttp : public httptest::HttpFixture,
                        public ::testing::WithParamInterface<RefusedRow>
{
};

class RefusedOnTheLongConnection : public zoai::test::LongConnEngine,
                                   public ::testing::WithParamInterface<RefusedRow>
{
};

std::string rowName(const ::testing::TestParamInfo<RefusedRow>& row)
{
    return row.param.name;
}

void expectRefusal(const httptest::Recorder& recorder, const RefusedRow& row)
{
    ASSERT_EQ(recorder.calls.size(), 1u) << row.name;
    EXPECT_TRUE(recorder.calls[0].finished);
    EXPECT_EQ(recorder.calls[0].data(),
        (QJsonObject { { QStringLiteral("code"), 60005 },
            { QStringLiteral("msg"), QString::fromUtf8(row.refusal) } }));
}

} // namespace

TEST_P(RefusedOverHttp, AtOnceWithNothingSent)
{
    const RefusedRow& row = GetParam();
    QJsonObject p = params(QStringLiteral("refused-http"), QLatin1String(kApiPath));
    p.insert(QStringLiteral("api_method"), QStringLiteral("POST"));
    merge(p, row.params);
    QJsonObject data = defaultData();
    const char* action = "chat";
    if (row.sessionId) {
        ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), true);
        data.insert(QStringLiteral("chat_sess_id"), QLatin1String(row.sessionId));
        action = "close_session";
    }
    const int accepted = server->acceptedConnections;
    httptest::Recorder recorder;
    engine->request(row.eventType, action, p, data, recorder.callback());
    expectRefusal(recorder, row);
    spin(100);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(server->acceptedConnections, accepted);
    EXPECT_TRUE(engine->requestIds().isEmpty());

    QString apiPath = p.value(QStringLiteral("api_path")).toString();
    if (row.sessionId)
        apiPath = apiPath.arg(QLatin1String(row.sessionId));
    expectAcceptance(p, action, data, apiPath, QStringLiteral("post"), "60005");
}

TEST_P(RefusedOnTheLongConnection, AtOnceWithNothingSent)
{
    const RefusedRow& row = GetParam();
    status(5);
    QJsonObject params { { QStringLiteral("request_id"), QStringLiteral("refused-long") },
        { QStringLiteral("component"), QStringLiteral("writer") },
        // Not used on this road, but reported.
        { QStringLiteral("api_path"), QLatin1String(kApiPath) },
        { QStringLiteral("api_method"), QStringLiteral("POST") } };
    merge(params, row.params);
    httptest::Recorder recorder;
    engine->request(row.eventType, "chat", params, defaultData(), recorder.callback());
    expectRefusal(recorder, row);
    spin(20);
    EXPECT_TRUE(sdk->sent().isEmpty());
    engine->trySendBuffer();
    EXPECT_TRUE(sdk->sent().isEmpty());
    EXPECT_TRUE(engine->requestIds().isEmpty());
    expectAcceptance(
        params, "chat", defaultData(), QLatin1String(kApiPath), QStringLiteral("post"), "60005");
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedOverHttp, ::testing::ValuesIn(rowsFor(Http)), rowName);
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedOnTheLongConnection, ::testing::ValuesIn(rowsFor(LongConnection)), rowName);

namespace {

// A path on the base: where it reaches the service.
struct PathRow
{
    const char* name;
    /// The value of the domain "aiapichatserver", after the server's address.
    const char* base;
    const char* path;
    /// The target the service reads.
    const char* target;
    bool intranet = false;
    const char* sessionId = nullptr;
};

[[maybe_unused]] void PrintTo(const PathRow& row, std::ostream* os)
{
    *os << row.name;
}

class PathsOnTheBase : public httptest::HttpFixture, public ::testing::WithParamInterface<PathRow>
{
};

} // namespace

TEST_P(PathsOnTheBase, ReachTheServiceWithOneSlashBetween)
{
    const PathRow& row = GetParam();
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("domains/aiapichatserver"),
        QString(server->baseUrl() + QLatin1String(row.base)));
    profile.setValue(QStringLiteral("features/intranet"), row.intranet);
    server->responder = [](const httptest::ReceivedRequest&) {
        return httptest::ScriptedReply::json(200, R"({"code":0,"data":{"content":"ok"}})");
    };
    QJsonObject data = defaultData();
    const char* action = "chat";
    if (row.sessionId) {
        data.insert(QStringLiteral("chat_sess_id"), QLatin1String(row.sessionId));
        action = "close_session";
    }
    httptest::Recorder recorder;
    engine->request("chat", action,
        params(QStringLiteral("path-") + QLatin1String(row.name), QLatin1String(row.path)), data,
        recorder.callback());
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }));
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(
        recorder.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"))
        << QJsonDocument(recorder.calls[0].result).toJson().constData();
    ASSERT_FALSE(server->requests.isEmpty());
    EXPECT_EQ(server->requests.last().target, QByteArray(row.target));
}

INSTANTIATE_TEST_SUITE_P(Rows, PathsOnTheBase,
    ::testing::Values(PathRow { "path_with_slash_base_with_slash", "/plain/", "/api/v1/chat",
                          "/plain/api/v1/chat" },
        PathRow { "bare_path_base_with_slash", "/plain/", "api/v1/chat", "/plain/api/v1/chat" },
        PathRow { "bare_path_base_without_slash", "/plain", "api/v1/chat", "/plain/api/v1/chat" },
        PathRow {
            "path_with_slash_base_without_slash", "/plain", "/api/v1/chat", "/plain/api/v1/chat" },
        PathRow { "bare_path_with_an_encoded_query", "/plain/", "api/v1/chat?next=%2Fx&a=b",
            "/plain/api/v1/chat?next=%2Fx&a=b" },
        PathRow { "intranet_configuration_bare", "/plain/", "open/api/view/yundoc/v1/configures",
            "/root/open/api/view/yundoc/v1/configures", true },
        PathRow { "intranet_configuration_with_slash", "/plain/",
            "/open/api/view/yundoc/v1/configures", "/root/open/api/view/yundoc/v1/configures",
            true },
        PathRow { "intranet_other_bare_path", "/plain/", "open/api/view/yundoc/v1/other",
            "/ai/open/api/view/yundoc/v1/other", true },
        PathRow {
            "intranet_close_session_bare", "/plain/", "a/%1/close", "/ai/a/s1/close", true, "s1" },
        PathRow { "intranet_close_session_with_slash", "/plain/", "/a/%1/close", "/ai/a/s1/close",
            true, "s1" }),
    [](const ::testing::TestParamInfo<PathRow>& row) { return std::string(row.param.name); });

// Tab is the one control character a header value may hold: it goes out as it is, on both roads.
class TabOverHttp : public httptest::HttpFixture
{
};

class TabOnTheLongConnection : public zoai::test::LongConnEngine
{
};

TEST_F(TabOverHttp, ATabInAHeaderValueGoesOutAsItIs)
{
    server->responder = [](const httptest::ReceivedRequest&) {
        return httptest::ScriptedReply::json(200, R"({"code":0,"data":{"content":"ok"}})");
    };
    QJsonObject p = params(QStringLiteral("tab-http"), QLatin1String(kApiPath));
    merge(p, header(QStringLiteral("a\tb")));
    httptest::Recorder recorder;
    engine->request("chat", "chat", p, defaultData(), recorder.callback());
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }));
    EXPECT_EQ(
        recorder.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(server->requests.last().header("X-A"), QByteArray("a\tb"));
}

TEST_F(TabOnTheLongConnection, ATabInAHeaderValueGoesOutAsItIs)
{
    status(5);
    QJsonObject p { { QStringLiteral("request_id"), QStringLiteral("tab-long") } };
    merge(p, header(QStringLiteral("a\tb")));
    httptest::Recorder recorder;
    engine->request("chat", "chat", p, defaultData(), recorder.callback());
    EXPECT_TRUE(recorder.calls.empty());
    ASSERT_EQ(sdk->sent().size(), 1);
    EXPECT_EQ(zoai::test::decodePayload(sdk->sent().first().payload).header.at("X-A"), "a\tb");
}
