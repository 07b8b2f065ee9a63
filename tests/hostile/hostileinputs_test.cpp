// Caller values that would split, redirect or crash a request, one row each, on every road they
// apply to. Each ends at once in 60005 with a text naming the value, and nothing reaches the wire:
// over HTTP the loopback servers (the service's and another host's) accept no connection at all;
// over the long connection the push SDK plug-in, connected, is handed nothing. The process lives
// through every row.
#include "api/sharedengine.h"
#include "engine/zoaichatclientimpl.h"
#include "host/zoaccountdata.h"
#include "host/zoaccountsdkproxy.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "httptestsupport.h"
#include "longconnsupport.h"
#include "support/eventloop.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using zoai::test::spin;
using zoai::test::waitFor;

namespace {

// Runs one table of bad inputs through the chat client twice, over HTTP and over the long
// connection, and expects a refusal before request() returns. A row's road value is a set of bits,
// by which rowsFor() picks the rows for each of the two parameterised suites. Each test asks its
// row for an Input, writes the row's profile values, lays its params over baseParams() and sends
// the request. It then turns the event loop and looks at what the listeners or the push SDK saw.
// Ordinary requests on the same fixtures show that those counters do move.
enum Roads { Http = 1, LongConnection = 2, Both = 3 };

// A plain listener on another loopback host, standing for a host the request must never reach.
class Elsewhere
{
public:
    // Port 0 lets the system pick a free port, which port() then reports. A failed listen is not
    // reported here, so the test has to check isListening() before it relies on the count. The
    // lambda keeps this, so the object must stay where it was built.
    Elsewhere()
    {
        server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                socket->setParent(&server);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QTcpServer server;
    int connections = 0;
};

// Wraps the number 1 in depth arrays: nested(2) is [[1]], and nested(0) is the bare number.
// Callers put the result into an object, which adds one more level to what the client counts.
QJsonValue nested(int depth)
{
    QJsonValue value(1);
    for (int i = 0; i < depth; ++i)
        value = QJsonArray { value };
    return value;
}

// What a row changes in an otherwise ordinary request. The port is the other host's listener.
struct Input
{
    QJsonObject params;
    // A row that assigns data replaces this whole object, question included.
    QJsonObject data { { QStringLiteral("question"), QStringLiteral("hi") } };
    // Only the pointer is kept, and the Input outlives the lambda that made it, so this has to be
    // a string literal.
    const char* eventType = "chat";
    /// Host profile values set for the row.
    std::vector<std::pair<QString, QVariant>> profile;
};

struct HostileRow
{
    // Also the test's name, through rowName(), so it has to be unique and made of letters, digits
    // and underscores.
    const char* name;
    int roads;
    // A function and not a ready Input, because the other host's port is known only once its
    // listener is up. It also means that the 100 MiB question exists only while its own row runs.
    std::function<Input(quint16 port)> input;
    /// A piece of the refusal's "msg".
    const char* refusal;
};

// GoogleTest finds this by its name and prints a parameter with it; otherwise a failure would show
// the row's raw bytes.
[[maybe_unused]] void PrintTo(const HostileRow& row, std::ostream* os)
{
    *os << row.name;
}

// Inserts in order, so of two members with the same name the later one stays.
Input withParams(std::initializer_list<std::pair<QString, QJsonValue>> members)
{
    Input input;
    for (const auto& member : members)
        input.params.insert(member.first, member.second);
    return input;
}

Input withHeader(const QString& name, const QJsonValue& value)
{
    return withParams({ { QStringLiteral("api_header"), QJsonObject { { name, value } } } });
}

Input withPath(const QString& path)
{
    return withParams({ { QStringLiteral("api_path"), path } });
}

const std::vector<HostileRow>& rows()
{
    // Built at the first call, so the table is ready whenever GoogleTest asks for the parameters,
    // whatever the order in which globals are initialised.
    static const std::vector<HostileRow> table {
        { "api_header_name_with_crlf", Both,
            [](quint16) {
                // The refusal quotes this name with CR and LF written as \x0d and \x0a, so the
                // text itself stays on one line.
                return withHeader(QStringLiteral("X-A\r\nX-Smuggled"), QStringLiteral("1"));
            },
            "\"api_header\" name [X-A\\x0d\\x0aX-Smuggled] is not an HTTP token" },
        { "api_header_name_not_a_token", Both,
            [](quint16) { return withHeader(QStringLiteral("X A:"), QStringLiteral("1")); },
            "is not an HTTP token" },
        { "api_header_value_smuggling_a_request", Both,
            [](quint16) {
                // Written out as it is, the value would end its header line, declare an empty
                // body, close the header block with the blank line and leave a second request
                // behind it on the same connection.
                return withHeader(QStringLiteral("X-A"),
                    QStringLiteral("1\r\nContent-Length: 0\r\n\r\nGET /api/v1/chat "
                                   "HTTP/1.1\r\nHost: 127.0.0.1"));
            },
            "\"api_header\" [X-A] holds CR, LF or NUL" },
        { "api_header_value_with_nul", Both,
            [](quint16) {
                // The explicit length of 3 matters: without it the conversion would stop at the
                // NUL and the row would send a harmless "a".
                return withHeader(QStringLiteral("X-A"), QString::fromLatin1("a\0b", 3));
            },
            "\"api_header\" [X-A] holds CR, LF or NUL" },
        { "request_id_with_crlf", Both,
            [](quint16) {
                return withParams({ { QStringLiteral("request_id"),
                    QStringLiteral("r1\r\nCookie: qel_sid=x") } });
            },
            "\"request_id\" holds CR, LF or NUL" },
        { "component_with_lf", Both,
            [](quint16) {
                // A lone LF here and a lone CR in the next row show that either character is
                // refused without the other.
                return withParams(
                    { { QStringLiteral("component"), QStringLiteral("writer\nX-B: 1") } });
            },
            "\"component\" holds CR, LF or NUL" },
        { "api_ver_with_cr", Both,
            [](quint16) {
                return withParams({ { QStringLiteral("api_ver"), QStringLiteral("2\r") } });
            },
            "\"api_ver\" holds CR, LF or NUL" },
        { "event_type_with_crlf", Both,
            [](quint16) {
                Input input;
                // The event type is an argument of request() and no member of params, which is why
                // Input carries it separately.
                input.eventType = "chat\r\nX-B: 1";
                return input;
            },
            "the event type holds CR, LF or NUL" },
        { "host_header", Both,
            [](quint16 port) {
                return withHeader(QStringLiteral("Host"), QStringLiteral("127.0.0.2:%1").arg(port));
            },
            "\"api_header\" [Host] is set by the client only" },
        { "content_length_header", Both,
            [](quint16) {
                // Lower case here and upper case in the authorization row: the names are matched
                // whatever their case, and the refusal quotes the caller's spelling.
                return withHeader(QStringLiteral("content-length"), QStringLiteral("0"));
            },
            "[content-length] is set by the client only" },
        { "transfer_encoding_header", Both,
            [](quint16) {
                return withHeader(QStringLiteral("Transfer-Encoding"), QStringLiteral("chunked"));
            },
            "[Transfer-Encoding] is set by the client only" },
        { "connection_header", Both,
            [](quint16) {
                return withHeader(QStringLiteral("Connection"), QStringLiteral("close"));
            },
            "[Connection] is set by the client only" },
        { "cookie_header", Both,
            [](quint16) {
                return withHeader(QStringLiteral("Cookie"), QStringLiteral("qel_sid=forged"));
            },
            "[Cookie] is set by the client only" },
        { "authorization_header", Both,
            [](quint16) {
                return withHeader(QStringLiteral("AUTHORIZATION"), QStringLiteral("QEL:forged:x"));
            },
            "[AUTHORIZATION] is set by the client only" },
        { "api_path_with_user_info", Http,
            [](quint16 port) {
                return withPath(QStringLiteral("@127.0.0.2:%1/api/v1/chat").arg(port));
            },
            "\"api_path\" holds \"@\"" },
        { "api_path_whole_url_with_empty_base", Http,
            [](quint16 port) {
                Input input
                    = withPath(QStringLiteral("https://127.0.0.2:%1/api/v1/chat").arg(port));
                // With an empty base nothing stands before the path, so a whole url given as the
                // path would by itself decide the host.
                input.profile.push_back({ QStringLiteral("domains/aiapichatserver"), QString() });
                return input;
            },
            "\"api_path\" is a whole url, not a path" },
        { "api_path_network_path", Http,
            [](quint16 port) {
                // Resolved as a relative reference, a path that starts with two slashes keeps the
                // base's scheme but names a new host.
                return withPath(QStringLiteral("//127.0.0.2:%1/api/v1/chat").arg(port));
            },
            "\"api_path\" starts with \"//\"" },
        { "api_path_with_at_after_slash", Http,
            [](quint16 port) { return withPath(QStringLiteral("/@127.0.0.2:%1/x").arg(port)); },
            "\"api_path\" holds \"@\"" },
        { "api_path_with_backslash", Http,
            [](quint16 port) { return withPath(QStringLiteral("/\\127.0.0.2:%1/x").arg(port)); },
            "\"api_path\" holds a backslash" },
        { "api_path_climbing_out", Http,
            [](quint16) { return withPath(QStringLiteral("/api/../../root/x")); },
            "\"api_path\" climbs above the base path" },
        { "api_path_climbing_out_encoded", Http,
            [](quint16) { return withPath(QStringLiteral("/%2e%2E/x")); },
            "\"api_path\" climbs above the base path" },
        { "api_path_climbing_out_with_an_empty_base", Http,
            [](quint16) {
                // The depth below the base may not fall under zero. Here the first segment already
                // takes it to -1, while "/api/../../root/x" above goes 1, 0, -1. An empty base
                // does not lift the rule, and the encoded row shows that %2e counts as a dot.
                Input input = withPath(QStringLiteral("/../x"));
                input.profile.push_back({ QStringLiteral("domains/aiapichatserver"), QString() });
                return input;
            },
            "\"api_path\" climbs above the base path" },
        { "session_id_climbing_out_of_the_close_path", Http,
            [](quint16) {
                // The path given has no ".." of its own; it arrives with the id put in place of
                // %1. The result, /api/v1/session/../../../../elsewhere/close, goes down three
                // levels and up four, so the refusal shows that the check sees the path after the
                // id is filled in.
                Input input = withPath(QStringLiteral("/api/v1/session/%1/close"));
                input.data = QJsonObject { { QStringLiteral("chat_sess_id"),
                    QStringLiteral("../../../../elsewhere") } };
                input.profile.push_back({ QStringLiteral("features/intranet"), true });
                return input;
            },
            "\"api_path\" climbs above the base path" },
        { "data_nested_50000_deep", Both,
            [](quint16) {
                Input input;
                // This row runs on both roads, whose limits differ (1024 levels over HTTP, 1023
                // over the long connection), so its refusal text stops before the number.
                input.data = QJsonObject { { QStringLiteral("deep"), nested(50000) } };
                return input;
            },
            "\"data\" is nested deeper than" },
        { "data_one_level_too_deep", Http,
            [](quint16) {
                // 1,025 levels as sent: the data object and 1,024 arrays.
                Input input;
                input.data = QJsonObject { { QStringLiteral("deep"), nested(1024) } };
                return input;
            },
            "\"data\" is nested deeper than 1024 levels" },
        { "data_one_level_too_deep_once_wrapped", LongConnection,
            [](quint16) {
                // 1,024 levels of data; the long connection's body wraps it in one more object.
                Input input;
                input.data = QJsonObject { { QStringLiteral("deep"), nested(1023) } };
                return input;
            },
            "\"data\" is nested deeper than 1023 levels" },
        { "params_nested_50000_deep", Both,
            [](quint16) { return withHeader(QStringLiteral("X-Deep"), nested(50000)); },
            "\"params\" is nested deeper than 1024 levels" },
        { "question_of_100_mib", Both,
            [](quint16) {
                // 104,857,600 characters against the default limit of 33,554,432 bytes, as this
                // row sets no limit of its own.
                Input input;
                input.data = QJsonObject { { QStringLiteral("question"),
                    QString(100 * 1024 * 1024, QLatin1Char('x')) } };
                return input;
            },
            "\"data\" is larger than the request body limit of 33554432 bytes" },
        { "body_above_the_configured_limit", Both,
            [](quint16) {
                Input input;
                input.data = QJsonObject { { QStringLiteral("question"),
                    QString(4000, QLatin1Char('x')) } };
                input.profile.push_back(
                    { QStringLiteral("zocmc/AiChatClient.maxRequestBodyBytes"), 1000 });
                return input;
            },
            "is larger than the request body limit of 1000 bytes" },
        { "body_above_the_limit_by_its_escapes", Both,
            [](quint16) {
                // 900 characters, but 5,400 bytes once every control character is escaped.
                Input input;
                // The 900 characters alone would pass a limit of 1000, so only a measure of the
                // encoded text can refuse them. The refusal is worded differently from the one in
                // the row above, which is stopped by its plain length of 4000.
                input.data = QJsonObject { { QStringLiteral("question"), QString(900, QChar(1)) } };
                input.profile.push_back(
                    { QStringLiteral("zocmc/AiChatClient.maxRequestBodyBytes"), 1000 });
                return input;
            },
            "bytes is larger than the limit of 1000 bytes" },
    };
    return table;
}

// The ordinary request every row starts from, on either road.
QJsonObject baseParams(bool http)
{
    QJsonObject params { { QStringLiteral("request_id"), QStringLiteral("hostile") },
        { QStringLiteral("component"), QStringLiteral("hostile-test") },
        { QStringLiteral("timeout_ms"), 10000 } };
    // Without use_http the request takes the long connection, which needs none of these members.
    if (http) {
        params.insert(QStringLiteral("use_http"), true);
        params.insert(QStringLiteral("api_path"), QStringLiteral("/api/v1/chat"));
        params.insert(QStringLiteral("api_method"), QStringLiteral("post"));
        params.insert(QStringLiteral("privatization"), true);
    }
    return params;
}

// A key in both objects takes the value of from. Objects inside are replaced whole and not merged,
// so a row's api_header stands alone.
void merge(QJsonObject& into, const QJsonObject& from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        into.insert(it.key(), it.value());
}

// Called right after request() with no turn of the event loop between, so a refusal delivered
// later would fail here. The size check guards calls[0]; being an ASSERT, it leaves only this
// helper, and the calling test carries on.
void expectRefused(const httptest::Recorder& recorder, const HostileRow& row)
{
    ASSERT_EQ(recorder.calls.size(), 1u) << row.name;
    EXPECT_TRUE(recorder.calls[0].finished);
    const QJsonObject error = recorder.calls[0].data();
    EXPECT_EQ(error.value(QStringLiteral("code")).toInt(), 60005) << row.name;
    EXPECT_TRUE(error.value(QStringLiteral("msg")).toString().contains(QLatin1String(row.refusal)))
        << row.name << ": " << qPrintable(error.value(QStringLiteral("msg")).toString());
}

// HttpFixture brings the server and the engine, and the interface adds the row. The TEST_F cases
// on this class have no row, so they must not call GetParam(). The same holds for the long
// connection's fixture.
class HostileHttp : public httptest::HttpFixture, public ::testing::WithParamInterface<HostileRow>
{
};

class HostileLongConnection : public ::testing::TestWithParam<HostileRow>
{
protected:
    void SetUp() override
    {
        using namespace zoai::test;
        // Cleared first, as the profile belongs to the process and may still hold what the row
        // before had set.
        profile().clear();
        ZoHostRuntime::installDefaultServices();
        // The plug-in root has to be chosen before pushSdk() is asked for below, so that the
        // test's plug-in is the one in use.
        ASSERT_TRUE(ZoHostRuntime::setPluginRoot(pluginRootOf("normal")));
        profile().setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
        profile().setValue(
            QStringLiteral("domains/aichatserver"), QStringLiteral("https://push.example.test"));
        ZoAccountData account;
        account.userId = QStringLiteral("u1");
        account.sessionId = QStringLiteral("sid-hostile");
        account.signedIn = true;
        ZoHostRuntime::accountSdk()->setCurrentAccount(account);
        sdk = pushSdk();
        ASSERT_NE(sdk, nullptr);
        sdk->reset();
        engineRef = sharedEngine();
        // A plain pointer into the object that engineRef keeps alive; it is null if the shared
        // engine is of another type.
        engine = dynamic_cast<ZoAiChatClientImpl*>(engineRef.data());
        ASSERT_NE(engine, nullptr);
        // Connected: a request that passed its checks would be handed over at once.
        ASSERT_NE(engine->getAgent(), nullptr);
        sdk->setStatus(5);
        // Gives the event loop a turn in which the new status can arrive before the test sends
        // anything.
        spin(5);
        ZoHostRuntime::startLogCapture();
    }
    void TearDown() override
    {
        // The plain pointer goes before the reference it depends on. The loop then turns once more
        // while the log capture is still on, and the profile is cleared last.
        engine = nullptr;
        engineRef.reset();
        spin(5);
        ZoHostRuntime::stopLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        zoai::test::profile().clear();
    }

    TestPushSdkControl* sdk = nullptr;
    QSharedPointer<IZoAiChatClient> engineRef;
    ZoAiChatClientImpl* engine = nullptr;
};

// A row marked Both (3) matches Http (3 & 1 = 1) and LongConnection (3 & 2 = 2), so it runs in
// both suites; a row marked Http gives 1 & 2 = 0 for the second and is left out.
std::vector<HostileRow> rowsFor(int road)
{
    std::vector<HostileRow> selected;
    for (const HostileRow& row : rows())
        if (row.roads & road)
            selected.push_back(row);
    return selected;
}

std::string rowName(const ::testing::TestParamInfo<HostileRow>& row)
{
    return row.param.name;
}

} // namespace

TEST_P(HostileHttp, RefusedBeforeAnythingIsSent)
{
    const HostileRow& row = GetParam();
    Elsewhere elsewhere;
    ASSERT_TRUE(elsewhere.server.isListening());
    const Input input = row.input(elsewhere.port());
    // Set after the fixture's own profile values, so a row can override those, as the rows with an
    // empty base do.
    for (const auto& value : input.profile)
        ZoHostProfile::instance().setValue(value.first, value.second);
    QJsonObject params = baseParams(true);
    merge(params, input.params);
    // The count before the request is the reference, so connections made earlier do not matter.
    const int accepted = server->acceptedConnections;

    httptest::Recorder recorder;
    engine->request(input.eventType, "close_session", params, input.data, recorder.callback());
    // The answer is there before request() returns; what might still go out gets time to.
    expectRefused(recorder, row);
    // The listeners count connections from the event loop, so without this wait both counts would
    // stay unchanged even if a connection had been made.
    spin(200);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(server->acceptedConnections, accepted);
    EXPECT_EQ(elsewhere.connections, 0);
    EXPECT_TRUE(engine->requestIds().isEmpty());
    EXPECT_TRUE(logContains(QStringLiteral("ZoAiChatClientImpl::request refused request_id: [")));
}

TEST_P(HostileLongConnection, RefusedBeforeAnythingIsSent)
{
    const HostileRow& row = GetParam();
    // No listener exists on this road. Of its rows only host_header uses the port, as text inside
    // a header value, so any number will do.
    const Input input = row.input(1);
    for (const auto& value : input.profile)
        ZoHostProfile::instance().setValue(value.first, value.second);
    QJsonObject params = baseParams(false);
    merge(params, input.params);

    httptest::Recorder recorder;
    engine->request(input.eventType, "ask", params, input.data, recorder.callback());
    expectRefused(recorder, row);
    spin(100);
    EXPECT_EQ(recorder.calls.size(), 1u);
    // The SDK is connected, so a request let through would already be in this list; the call below
    // also tries whatever the engine might have kept back.
    EXPECT_TRUE(sdk->sent().isEmpty());
    // Nor does anything wait to go out later.
    engine->trySendBuffer();
    EXPECT_TRUE(sdk->sent().isEmpty());
    EXPECT_TRUE(engine->requestIds().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileHttp, ::testing::ValuesIn(rowsFor(Http)), rowName);
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileLongConnection, ::testing::ValuesIn(rowsFor(LongConnection)), rowName);

// The harness sees what goes out: the same ordinary request, without a hostile value, reaches the
// service over HTTP and the push SDK over the long connection.
TEST_F(HostileHttp, AnOrdinaryRequestReachesTheService)
{
    server->responder = [](const httptest::ReceivedRequest&) {
        return httptest::ScriptedReply::json(200, R"({"code":0,"data":{"content":"ok"}})");
    };
    // Guards the refusal tests: if this count did not rise for a request that is sent, their
    // unchanged counts would mean nothing.
    const int accepted = server->acceptedConnections;
    httptest::Recorder recorder;
    // The largest depth allowed over HTTP: 1023 arrays and the data object make 1024 levels, one
    // fewer than the row that is refused. The question of 4000 characters passes too, as no lower
    // limit is configured here.
    engine->request("chat", "chat", baseParams(true),
        QJsonObject { { QStringLiteral("deep"), nested(1023) },
            { QStringLiteral("question"), QString(4000, QLatin1Char('x')) } },
        recorder.callback());
    ASSERT_TRUE(waitFor([&] { return recorder.done(); }));
    EXPECT_EQ(
        recorder.calls[0].data().value(QStringLiteral("content")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(server->acceptedConnections, accepted + 1);
}

TEST_F(HostileLongConnection, AnOrdinaryRequestReachesThePushSdk)
{
    httptest::Recorder recorder;
    // 1022 arrays, the data object and the object that wraps it on this road make exactly 1024
    // levels.
    engine->request("chat", "ask", baseParams(false),
        QJsonObject { { QStringLiteral("deep"), nested(1022) } }, recorder.callback());
    // No answer has come, so the recorder is still empty, yet the request is already with the SDK
    // without a turn of the event loop.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(sdk->sent().size(), 1);
}

// A header the client adds only while it builds the HTTP request (the v5 client headers) is
// checked there: a host value that would split a line stops the request as well.
TEST_F(HostileHttp, HostValueThatWouldSplitAHeaderStopsTheRequestToo)
{
    // The bad value comes from the host's profile and not from the caller, so the checks on params
    // and data have nothing to object to.
    ZoHostProfile::instance().setValue(
        QStringLiteral("device/hdid"), QStringLiteral("HDID-1\r\nX-Smuggled: 1"));
    QJsonObject params = baseParams(true);
    // Brings in the v5 client headers, among them the one that carries the profile value set
    // above.
    params.insert(QStringLiteral("enable_v5"), true);
    const int accepted = server->acceptedConnections;
    httptest::Recorder recorder;
    engine->request("chat", "chat", params,
        QJsonObject { { QStringLiteral("question"), QStringLiteral("hi") } }, recorder.callback());
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].data().value(QStringLiteral("code")).toInt(), 60005);
    // The text names the header but does not repeat its value, and it has no "api_header" in it
    // because the caller did not supply this one.
    EXPECT_EQ(recorder.calls[0].data().value(QStringLiteral("msg")).toString(),
        QStringLiteral("header [X-Client-HDID1] holds CR, LF or NUL"));
    spin(200);
    EXPECT_EQ(server->acceptedConnections, accepted);
    EXPECT_TRUE(engine->requestIds().isEmpty());
}
