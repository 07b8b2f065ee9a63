// Usage events: acceptance, completion, sampling, module name and version, the push SDK relay.
#include "common/zoaierrors.h"
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"
#include "env/usagereporter.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>

using namespace enginetest;

namespace {

// Checks the usage events that the engine, the reporting helpers and the push SDK relay hand to
// the host. Engine tests drive a request by registering it and adding sections or an error, or by
// calling request(), and then read the captured events, whose fields are compared as text. Other
// tests call the helpers directly with a record or a path. Captured events add up within a test,
// so a test that reports in a loop clears them on each pass. The keys here are those shared by the
// send and receive events.
const QStringList kCommonKeys { QStringLiteral("ver"), QStringLiteral("pb"),
    QStringLiteral("module"), QStringLiteral("module_ver"), QStringLiteral("time"),
    QStringLiteral("component"), QStringLiteral("role"), QStringLiteral("request_id"),
    QStringLiteral("action"), QStringLiteral("size"), QStringLiteral("use_http"),
    QStringLiteral("api_path"), QStringLiteral("api_method"), QStringLiteral("proxy_type") };

// The keys of a QMap come out in order, so the expected lists are sorted too before the two are
// compared. The list is taken by value and the caller's stays as it was.
QStringList sorted(QStringList keys)
{
    keys.sort();
    return keys;
}

// Tests compare this with the full key list of an event, so a field that is added, dropped or
// renamed makes them fail.
QStringList receiveKeys()
{
    return sorted(kCommonKeys
        + QStringList { QStringLiteral("status"), QStringLiteral("error_code"),
            QStringLiteral("error_msg"), QStringLiteral("count") });
}

// A send event has no status, error or count; it carries the connection state and the invoke type
// instead.
QStringList sendKeys()
{
    return sorted(kCommonKeys
        + QStringList { QStringLiteral("connection_state"), QStringLiteral("invoke_type") });
}

// Sets a path and a method but leaves HTTP off, so the tests can see that both are reported even
// when use_http is 0.
ZoAiChat::RequestInfo requestNamed(const QString& id)
{
    ZoAiChat::RequestInfo request;
    request.requestId = id;
    request.action = QStringLiteral("chat");
    request.header["component"] = "writer";
    request.apiPath = QStringLiteral("/p");
    request.apiMethod = QStringLiteral("post");
    return request;
}

class Usage : public HostFixture
{
protected:
    ZoAiChatClientImpl engine { nullptr };
    Recorder recorder;

    QList<ZoCapturedEvent> receives() { return events(QStringLiteral("copilot_sdkreceive")); }
};

TEST_F(Usage, ThreeServerSectionsReportOneCompletionAfterTheThird)
{
    const QString id = QStringLiteral("u3");
    // The 60 second timeout keeps the timer out of the test.
    engine.registerRequest(requestNamed(id), recorder.callback(), 60000);
    engine.addResultSection(id, 1, QJsonObject(), false, 10);
    engine.addResultSection(id, 2, QJsonObject(), false, 20);
    EXPECT_TRUE(receives().isEmpty());
    // Set before the last section, so the check runs inside its delivery: the completion event may
    // be posted only after the callback has had the data.
    recorder.onCall = [&](const Delivery&) {
        EXPECT_TRUE(receives().isEmpty()) << "reported before delivery";
    };
    engine.addResultSection(id, 3, QJsonObject(), true, 30);

    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    const QMap<QString, QString>& f = got[0].fields;
    EXPECT_EQ(sorted(f.keys()), receiveKeys());
    EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("finishedByServer"));
    // One per delivered section. The size below is the sum of the sizes passed in: 10 + 20 + 30 =
    // 60.
    EXPECT_EQ(f[QStringLiteral("count")], QStringLiteral("3"));
    EXPECT_EQ(f[QStringLiteral("size")], QStringLiteral("60"));
    EXPECT_EQ(f[QStringLiteral("role")], QStringLiteral("client"));
    EXPECT_EQ(f[QStringLiteral("component")], QStringLiteral("writer"));
    EXPECT_EQ(f[QStringLiteral("request_id")], QStringLiteral("u3"));
    EXPECT_EQ(f[QStringLiteral("action")], QStringLiteral("chat"));
    EXPECT_EQ(f[QStringLiteral("api_path")], QStringLiteral("/p"));
    EXPECT_EQ(f[QStringLiteral("api_method")], QStringLiteral("post"));
    EXPECT_EQ(f[QStringLiteral("use_http")], QStringLiteral("0"));
    EXPECT_EQ(f[QStringLiteral("error_code")], QStringLiteral(""));
    EXPECT_EQ(f[QStringLiteral("ver")], QStringLiteral("1.2.1"));
    EXPECT_EQ(f[QStringLiteral("pb")], QStringLiteral("1"));
    EXPECT_TRUE(got[0].hashForm);
    EXPECT_EQ(got[0].probability, 1);
}

// The request is registered but never handed over, so it ends with 401. No section has arrived,
// hence the count of 0.
TEST_F(Usage, TimeoutBeforeAnyAnswerReportsErrorByClientWithCountZero)
{
    const QString id = QStringLiteral("ut");
    engine.registerRequest(requestNamed(id), recorder.callback(), 0);
    ASSERT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 2000));
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields[QStringLiteral("status")], QStringLiteral("errorByClient"));
    EXPECT_EQ(got[0].fields[QStringLiteral("count")], QStringLiteral("0"));
    EXPECT_EQ(got[0].fields[QStringLiteral("error_code")], QStringLiteral("401"));
    EXPECT_EQ(got[0].fields[QStringLiteral("error_msg")],
        QStringLiteral("The user is not connected to the server"));
}

TEST_F(Usage, FinalBeforeAnEarlierSectionTakesTheFlagsOfTheEarlierOne)
{
    const QString id = QStringLiteral("ul");
    engine.registerRequest(requestNamed(id), recorder.callback(), 60000);
    // The final section has number 2 and arrives first. It is held until section 1 is there, so
    // nothing is reported yet.
    engine.addResultSection(id, 2, QJsonObject(), true, 1);
    EXPECT_TRUE(receives().isEmpty());
    engine.addResultSection(id, 1, QJsonObject(), false, 1);
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    // Section 1 lets the request complete, and there is one event for both sections. It has count
    // 1, not 2, and finishedByClient where sections arriving in order gave finishedByServer.
    EXPECT_EQ(got[0].fields[QStringLiteral("status")], QStringLiteral("finishedByClient"));
    EXPECT_EQ(got[0].fields[QStringLiteral("count")], QStringLiteral("1"));
}

struct ErrorCodeCase
{
    const char* name;
    QJsonValue code;
    bool byServer;
    const char* status;
    const char* text;
    // The last two members have defaults, so only a row about the message itself needs to give
    // them.
    QJsonValue msg = QStringLiteral("bad");
    const char* msgText = "bad";
};

class CompletionError : public Usage, public ::testing::WithParamInterface<ErrorCodeCase>
{
};

TEST_P(CompletionError, ReportsStatusAndCodeText)
{
    const ErrorCodeCase& c = GetParam();
    const QString id = QStringLiteral("ue");
    engine.registerRequest(requestNamed(id), recorder.callback(), 60000);
    // Inserting an undefined value into a QJsonObject leaves the key out, so the "missing" row
    // produces an error with no "code" at all.
    engine.failRequest(id,
        QJsonObject { { QStringLiteral("code"), c.code }, { QStringLiteral("msg"), c.msg },
            { QStringLiteral("data"), 1 } },
        c.byServer);
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields[QStringLiteral("status")], QString::fromUtf8(c.status));
    EXPECT_EQ(got[0].fields[QStringLiteral("error_code")], QString::fromUtf8(c.text));
    EXPECT_EQ(got[0].fields[QStringLiteral("error_msg")], QString::fromUtf8(c.msgText));
    // An error from the server counts as one answer received; one raised by the client does not.
    EXPECT_EQ(got[0].fields[QStringLiteral("count")],
        c.byServer ? QStringLiteral("1") : QStringLiteral("0"));
}

// Numbers are written with six significant digits: 123456 stays whole, while 1234567 becomes
// 1.23457e+06. Text is passed through as it is. In the last row the code 42 is still reported
// although the message, the number 7, gives an empty text.
INSTANTIATE_TEST_SUITE_P(Engine, CompletionError,
    ::testing::Values(ErrorCodeCase { "small", 401, false, "errorByClient", "401" },
        ErrorCodeCase { "five_digits", 60007, true, "errorByServer", "60007" },
        ErrorCodeCase { "six_digits", 123456, true, "errorByServer", "123456" },
        ErrorCodeCase { "seven_digits", 1234567, true, "errorByServer", "1.23457e+06" },
        ErrorCodeCase { "negative", -5, true, "errorByServer", "-5" },
        ErrorCodeCase { "fraction", 0.5, true, "errorByServer", "0.5" },
        ErrorCodeCase { "text", QStringLiteral("E42"), true, "errorByServer", "E42" },
        ErrorCodeCase { "missing", QJsonValue(QJsonValue::Undefined), true, "errorByServer", "" },
        // Neither a number nor text: no code text. A message that is not text is none.
        ErrorCodeCase { "flag", true, true, "errorByServer", "" },
        ErrorCodeCase { "message_not_text", 42, true, "errorByServer", "42", 7, "" }),
    [](const ::testing::TestParamInfo<ErrorCodeCase>& row) { return std::string(row.param.name); });

// Without an agent a long-connection request is refused with 401, but an HTTP request is accepted,
// since it does not need one. The two HTTP rows differ only in the method: GET is accepted and PUT
// gives 60005.
struct AcceptanceCase
{
    const char* name;
    QJsonObject params;
    bool assumeAgent;
    const char* errorCode;
    const char* errorMsg;
};

class Acceptance : public Usage, public ::testing::WithParamInterface<AcceptanceCase>
{
};

TEST_P(Acceptance, EveryEntryReportsItsAcceptance)
{
    const AcceptanceCase& c = GetParam();
    FakePushAgent agent; // not connected: a long-connection request waits in the send buffer
    ZoAiChatClientImpl own(nullptr, fakeTransports(c.assumeAgent ? &agent : nullptr));
    QJsonObject params = c.params;
    params.insert(QStringLiteral("request_id"), QStringLiteral("acc"));
    params.insert(QStringLiteral("component"), QStringLiteral("sheet"));
    const QJsonObject data { { QStringLiteral("q"), QStringLiteral("hello") } };
    own.request("ev", "ask", params, data, recorder.callback());

    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    const QMap<QString, QString>& f = got[0].fields;
    EXPECT_EQ(sorted(f.keys()), receiveKeys());
    EXPECT_EQ(f[QStringLiteral("role")], QStringLiteral("server"));
    EXPECT_EQ(f[QStringLiteral("status")], QStringLiteral("received"));
    EXPECT_EQ(f[QStringLiteral("count")], QStringLiteral("1"));
    EXPECT_EQ(f[QStringLiteral("request_id")], QStringLiteral("acc"));
    EXPECT_EQ(f[QStringLiteral("component")], QStringLiteral("sheet"));
    EXPECT_EQ(f[QStringLiteral("action")], QStringLiteral("ask"));
    EXPECT_EQ(f[QStringLiteral("size")],
        QString::number(QByteArray(R"({"action":"ask","data":{"q":"hello"}})").size()));
    EXPECT_EQ(f[QStringLiteral("use_http")],
        params.value(QStringLiteral("use_http")).toBool() ? QStringLiteral("1")
                                                          : QStringLiteral("0"));
    EXPECT_EQ(f[QStringLiteral("error_code")], QString::fromUtf8(c.errorCode));
    EXPECT_EQ(f[QStringLiteral("error_msg")], QString::fromUtf8(c.errorMsg));
    // Refused or not, the event names the path and method the caller asked for.
    EXPECT_EQ(f[QStringLiteral("api_path")], params.value(QStringLiteral("api_path")).toString());
    EXPECT_EQ(f[QStringLiteral("api_method")],
        params.value(QStringLiteral("api_method")).toString().toLower());
}

INSTANTIATE_TEST_SUITE_P(Engine, Acceptance,
    ::testing::Values(AcceptanceCase { "long_connection", QJsonObject(), true, "", "" },
        AcceptanceCase { "no_agent", QJsonObject(), false, "401", "agent is nullptr" },
        AcceptanceCase { "http",
            QJsonObject { { QStringLiteral("use_http"), true },
                { QStringLiteral("api_path"), QStringLiteral("/a") },
                { QStringLiteral("api_method"), QStringLiteral("GET") } },
            false, "", "" },
        AcceptanceCase { "invalid_http",
            QJsonObject { { QStringLiteral("use_http"), true },
                { QStringLiteral("api_path"), QStringLiteral("/a") },
                { QStringLiteral("api_method"), QStringLiteral("PUT") } },
            false, "60005", "use HTTP but method or path is invalid" },
        // Refused before anything is packed, on either road.
        AcceptanceCase { "refused_header_value_http",
            QJsonObject { { QStringLiteral("use_http"), true },
                { QStringLiteral("api_path"), QStringLiteral("/a") },
                { QStringLiteral("api_method"), QStringLiteral("GET") },
                { QStringLiteral("api_header"),
                    QJsonObject { { QStringLiteral("X-A"), QStringLiteral("1\v2") } } } },
            false, "60005", "\"api_header\" [X-A] holds a control character or line separator" },
        AcceptanceCase { "refused_header_value_long_connection",
            QJsonObject { { QStringLiteral("api_path"), QStringLiteral("/a") },
                { QStringLiteral("api_method"), QStringLiteral("Post") },
                { QStringLiteral("api_ver"), QStringLiteral("2\r") } },
            true, "60005", "\"api_ver\" holds CR, LF or NUL" },
        // Refused once packed.
        AcceptanceCase { "refused_path",
            QJsonObject { { QStringLiteral("use_http"), true },
                { QStringLiteral("api_path"), QStringLiteral("a/../../x") },
                { QStringLiteral("api_method"), QStringLiteral("post") } },
            false, "60005", "\"api_path\" climbs above the base path" }),
    [](const ::testing::TestParamInfo<AcceptanceCase>& row) {
        return std::string(row.param.name);
    });

// Data refused as too large or too deep is not walked again for the event: its size is at least
// what the refusal counted of it.
TEST_F(Usage, RefusedDataReportsTheSizeItWasRefusedAt)
{
    ZoHostProfile::instance().setValue(
        QStringLiteral("zocmc/AiChatClient.maxRequestBodyBytes"), 1000);
    QJsonValue deep(1);
    for (int i = 0; i < 5000; ++i)
        deep = QJsonArray { deep };
    for (const QJsonValue& data :
        { QJsonValue(QJsonObject { { QStringLiteral("q"), QString(4000, QLatin1Char('x')) } }),
            deep }) {
        ZoHostRuntime::clearCapturedEvents();
        ZoAiChatClientImpl own(nullptr, fakeTransports(nullptr));
        own.request("ev", "ask",
            QJsonObject { { QStringLiteral("request_id"), QStringLiteral("big") },
                { QStringLiteral("use_http"), true },
                { QStringLiteral("api_path"), QStringLiteral("/a") },
                { QStringLiteral("api_method"), QStringLiteral("post") } },
            data, recorder.callback());
        const QList<ZoCapturedEvent> got = receives();
        ASSERT_EQ(got.size(), 1);
        const QMap<QString, QString>& f = got[0].fields;
        EXPECT_EQ(f[QStringLiteral("error_code")], QStringLiteral("60005"));
        EXPECT_EQ(f[QStringLiteral("api_path")], QStringLiteral("/a"));
        EXPECT_EQ(f[QStringLiteral("api_method")], QStringLiteral("post"));
        // {"action":"ask","data":} around what was counted of the data: more than the limit.
        EXPECT_GT(f[QStringLiteral("size")].toLongLong(), 1000 + 24);
    }
}

// Only the role and the connection state are set. The other keys must still be there, and "local"
// is the invoke type a record has unless told otherwise.
TEST_F(Usage, SendEventCarriesExactlyItsKeys)
{
    UsageSendRecord record;
    record.role = QStringLiteral("client");
    record.connection_state = QStringLiteral("5");
    ZoAiChatUtils::reportSendEvent(record);
    const QList<ZoCapturedEvent> got = events(QStringLiteral("copilot_sdksend"));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(sorted(got[0].fields.keys()), sendKeys());
    EXPECT_EQ(got[0].fields[QStringLiteral("connection_state")], QStringLiteral("5"));
    EXPECT_EQ(got[0].fields[QStringLiteral("invoke_type")], QStringLiteral("local"));
    EXPECT_TRUE(got[0].hashForm);
}

// A number and a text holding a number are both taken, 5 and "7". Text that is no number, a
// missing key and a value that is not JSON all fall back to 1.
TEST_F(Usage, ProbabilityComesFromTheClientConfiguration)
{
    struct Row
    {
        const char* config;
        int pb;
    };
    const Row rows[] = { { R"({"report_probability": 5})", 5 },
        { R"({"report_probability": "7"})", 7 }, { R"({"report_probability": "often"})", 1 },
        { R"({"other": 1})", 1 }, { "not json", 1 } };
    for (const Row& row : rows) {
        // Changed before each report within the same process, so the configuration must be read
        // again for every event and not just once.
        ZoHostProfile::instance().setValue(
            QStringLiteral("cloud/45946"), QString::fromUtf8(row.config));
        ZoHostRuntime::clearCapturedEvents();
        UsageReceiveRecord record;
        ZoAiChatUtils::reportReceiveEvent(record);
        const QList<ZoCapturedEvent> got = receives();
        ASSERT_EQ(got.size(), 1) << row.config;
        EXPECT_EQ(got[0].fields[QStringLiteral("pb")], QString::number(row.pb)) << row.config;
        EXPECT_EQ(got[0].probability, row.pb) << row.config;
        // The value is also written back into the caller's record, which is passed by reference.
        EXPECT_EQ(record.pb, row.pb) << row.config;
    }
}

TEST_F(Usage, WithoutTheDataCollectionServiceNothingIsPosted)
{
    ZoHostRuntime::removeDcInfo();
    UsageReceiveRecord record;
    ZoAiChatUtils::reportReceiveEvent(record);
    // Looks at the whole list, so an event under any other name would be noticed as well.
    EXPECT_TRUE(ZoHostRuntime::capturedEvents().isEmpty());
    // Puts back what was removed above; the services belong to the host runtime, not to this
    // test's objects.
    ZoHostRuntime::installDefaultServices();
}

TEST_F(Usage, ModuleAndVersionAreFilledOnlyWhenEmpty)
{
    UsageReceiveRecord own;
    own.module = QStringLiteral("mine");
    own.module_ver = QStringLiteral("X1");
    ZoAiChatUtils::reportReceiveEvent(own);
    UsageReceiveRecord plain;
    ZoAiChatUtils::reportReceiveEvent(plain);
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].fields[QStringLiteral("module")], QStringLiteral("mine"));
    EXPECT_EQ(got[0].fields[QStringLiteral("module_ver")], QStringLiteral("X1"));
    // The test program itself holds the library's code; it lies outside any pool folder.
    EXPECT_EQ(got[1].fields[QStringLiteral("module")], QStringLiteral("engine_test"));
#ifdef _WIN32
    // Windows reads the file's version resource, and the test program has none; the module's
    // own is checked in tests/windows.
    EXPECT_EQ(got[1].fields[QStringLiteral("module_ver")], QStringLiteral("M"));
#else
    EXPECT_EQ(got[1].fields[QStringLiteral("module_ver")],
        QStringLiteral("M") + QStringLiteral(ZOAI_VERSION_TEXT));
#endif
}

TEST(UsageModuleVersion, PluginVersionFromThePoolFolder)
{
    const QString pool
        = QDir::toNativeSeparators(QStringLiteral("/home/u/.velmor/qel/addons/pool/win-x64"));
    struct Row
    {
        const char* path;
        const char* version;
    };
    const Row rows[] = {
        { "/home/u/.velmor/qel/addons/pool/win-x64/zoaichatclient_12.1.0.17/libzoaichatclient.so",
            "12.1.0.17" },
        { "/HOME/U/.Velmor/QEL/addons/pool/WIN-X64/zoaichatclient_1.2.3.4/x.so",
            "1.2.3.4" }, // any case
        { "/home/u/.velmor/qel/addons/pool/win-x64/zoaichatclient/libzoaichatclient.so", "" },
        { "/opt/zoaichatclient_12.1.0.17/libzoaichatclient.so", "" }, // outside the pool
        { "/home/u/.velmor/qel/addons/pool/win-x64zoaichatclient_1.2.3.4/x.so",
            "" }, // not inside it
        { "/home/u/.velmor/qel/addons/pool/win-x64/a_1x2y3z4/x.so",
            "1x2y3z4" }, // dots match anything
    };
    for (const Row& row : rows)
        EXPECT_EQ(ZoAiChatUtils::pluginVersionOf(
                      QDir::toNativeSeparators(QString::fromUtf8(row.path)), pool),
            QString::fromUtf8(row.version))
            << row.path;
}

// The switch to exponent form comes at a million: 999999 is still written in full, while 1e6
// becomes 1e+06. Beyond six digits the rest is rounded away, so 12345678 reads 1.23457e+07.
TEST(UsageErrorCode, PrintfGeneralFormat)
{
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(500), QStringLiteral("500"));
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(1e6), QStringLiteral("1e+06"));
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(999999), QStringLiteral("999999"));
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(12345678), QStringLiteral("1.23457e+07"));
}

// The tests call onReportDcData() directly, in place of the push SDK, and look at what reaches the
// host.
class Relay : public HostFixture
{
protected:
    ZoAiPushBizSdk sdk { nullptr };

    QList<ZoCapturedEvent> relayed() { return events(QStringLiteral("push_event")); }
};

// The fields hold a userid but no userdid, and the userid is replaced all the same. The next test
// passes a userdid as well, and there the userid stays.
TEST_F(Relay, AddsUserIdAndTypeWhenMissing)
{
    ZoHostProfile::instance().setValue(QStringLiteral("account/user_type"), 3);
    sdk.onReportDcData(QStringLiteral("push_event"),
        { { QStringLiteral("a"), QStringLiteral("1") },
            { QStringLiteral("userid"), QStringLiteral("stale") } });
    const QList<ZoCapturedEvent> got = relayed();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields[QStringLiteral("a")], QStringLiteral("1"));
    EXPECT_TRUE(got[0].fields.contains(QStringLiteral("userid")));
    // Pins only that the old value is gone, not what took its place.
    EXPECT_NE(got[0].fields[QStringLiteral("userid")], QStringLiteral("stale"));
    // The profile holds the number 3; the event carries it as text.
    EXPECT_EQ(got[0].fields[QStringLiteral("usertype")], QStringLiteral("3"));
    EXPECT_EQ(got[0].probability, 1);
    // Relayed events are posted without the hash form that the engine's own events use.
    EXPECT_FALSE(got[0].hashForm);
}

TEST_F(Relay, KeepsItsOwnUserFields)
{
    sdk.onReportDcData(QStringLiteral("push_event"),
        { { QStringLiteral("userdid"), QStringLiteral("d1") },
            { QStringLiteral("userid"), QStringLiteral("mine") },
            { QStringLiteral("usertype"), QStringLiteral("9") } });
    const QList<ZoCapturedEvent> got = relayed();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields[QStringLiteral("userid")], QStringLiteral("mine"));
    EXPECT_EQ(got[0].fields[QStringLiteral("usertype")], QStringLiteral("9"));
    // Still the three fields passed in: nothing was added.
    EXPECT_EQ(got[0].fields.size(), 3);
}

TEST_F(Relay, EmptyNameOrFieldsAreDropped)
{
    sdk.onReportDcData(QStringLiteral(""), { { QStringLiteral("a"), QStringLiteral("1") } });
    sdk.onReportDcData(QStringLiteral("push_event"), {});
    // Checks the whole list, because relayed() would show only events named push_event.
    EXPECT_TRUE(ZoHostRuntime::capturedEvents().isEmpty());
}

} // namespace
