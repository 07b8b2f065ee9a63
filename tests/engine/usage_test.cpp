// Usage events: acceptance, completion, sampling, module name and version, the push SDK relay.
#include "common/zoaierrors.h"
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"
#include "env/usagereporter.h"
#include "push/zoaipushbizsdk.h"

#include <QtCore/QDir>

using namespace enginetest;

namespace {

const QStringList kCommonKeys { "ver", "pb", "module", "module_ver", "time", "component", "role",
    "request_id", "action", "size", "use_http", "api_path", "api_method", "proxy_type" };

QStringList sorted(QStringList keys)
{
    keys.sort();
    return keys;
}

QStringList receiveKeys()
{
    return sorted(kCommonKeys + QStringList { "status", "error_code", "error_msg", "count" });
}

QStringList sendKeys()
{
    return sorted(kCommonKeys + QStringList { "connection_state", "invoke_type" });
}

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
    engine.registerRequest(requestNamed(id), recorder.callback(), 60000);
    engine.addResultSection(id, 1, QJsonObject(), false, 10);
    engine.addResultSection(id, 2, QJsonObject(), false, 20);
    EXPECT_TRUE(receives().isEmpty());
    recorder.onCall = [&](const Delivery&) {
        EXPECT_TRUE(receives().isEmpty()) << "reported before delivery";
    };
    engine.addResultSection(id, 3, QJsonObject(), true, 30);

    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    const QMap<QString, QString>& f = got[0].fields;
    EXPECT_EQ(sorted(f.keys()), receiveKeys());
    EXPECT_EQ(f["status"], "finishedByServer");
    EXPECT_EQ(f["count"], "3");
    EXPECT_EQ(f["size"], "60");
    EXPECT_EQ(f["role"], "client");
    EXPECT_EQ(f["component"], "writer");
    EXPECT_EQ(f["request_id"], "u3");
    EXPECT_EQ(f["action"], "chat");
    EXPECT_EQ(f["api_path"], "/p");
    EXPECT_EQ(f["api_method"], "post");
    EXPECT_EQ(f["use_http"], "0");
    EXPECT_EQ(f["error_code"], "");
    EXPECT_EQ(f["ver"], "1.2.1");
    EXPECT_EQ(f["pb"], "1");
    EXPECT_TRUE(got[0].hashForm);
    EXPECT_EQ(got[0].probability, 1);
}

TEST_F(Usage, TimeoutBeforeAnyAnswerReportsErrorByClientWithCountZero)
{
    const QString id = QStringLiteral("ut");
    engine.registerRequest(requestNamed(id), recorder.callback(), 0);
    ASSERT_TRUE(zoai::test::waitFor([&] { return !recorder.calls.empty(); }, 2000));
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields["status"], "errorByClient");
    EXPECT_EQ(got[0].fields["count"], "0");
    EXPECT_EQ(got[0].fields["error_code"], "401");
    EXPECT_EQ(got[0].fields["error_msg"], "The user is not connected to the server");
}

TEST_F(Usage, FinalBeforeAnEarlierSectionTakesTheFlagsOfTheEarlierOne)
{
    const QString id = QStringLiteral("ul");
    engine.registerRequest(requestNamed(id), recorder.callback(), 60000);
    engine.addResultSection(id, 2, QJsonObject(), true, 1);
    EXPECT_TRUE(receives().isEmpty());
    engine.addResultSection(id, 1, QJsonObject(), false, 1);
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields["status"], "finishedByClient");
    EXPECT_EQ(got[0].fields["count"], "1");
}

struct ErrorCodeCase
{
    const char* name;
    QJsonValue code;
    bool byServer;
    const char* status;
    const char* text;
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
    engine.failRequest(
        id, QJsonObject { { "code", c.code }, { "msg", c.msg }, { "data", 1 } }, c.byServer);
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields["status"], c.status);
    EXPECT_EQ(got[0].fields["error_code"], c.text);
    EXPECT_EQ(got[0].fields["error_msg"], c.msgText);
    EXPECT_EQ(got[0].fields["count"], c.byServer ? "1" : "0");
}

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
    params.insert("request_id", "acc");
    params.insert("component", "sheet");
    const QJsonObject data { { "q", "hello" } };
    own.request("ev", "ask", params, data, recorder.callback());

    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 1);
    const QMap<QString, QString>& f = got[0].fields;
    EXPECT_EQ(sorted(f.keys()), receiveKeys());
    EXPECT_EQ(f["role"], "server");
    EXPECT_EQ(f["status"], "received");
    EXPECT_EQ(f["count"], "1");
    EXPECT_EQ(f["request_id"], "acc");
    EXPECT_EQ(f["component"], "sheet");
    EXPECT_EQ(f["action"], "ask");
    EXPECT_EQ(
        f["size"], QString::number(QByteArray(R"({"action":"ask","data":{"q":"hello"}})").size()));
    EXPECT_EQ(f["use_http"], params.value("use_http").toBool() ? "1" : "0");
    EXPECT_EQ(f["error_code"], c.errorCode);
    EXPECT_EQ(f["error_msg"], c.errorMsg);
}

INSTANTIATE_TEST_SUITE_P(Engine, Acceptance,
    ::testing::Values(AcceptanceCase { "long_connection", QJsonObject(), true, "", "" },
        AcceptanceCase { "no_agent", QJsonObject(), false, "401", "agent is nullptr" },
        AcceptanceCase { "http",
            QJsonObject { { "use_http", true }, { "api_path", "/a" }, { "api_method", "GET" } },
            false, "", "" },
        AcceptanceCase { "invalid_http",
            QJsonObject { { "use_http", true }, { "api_path", "/a" }, { "api_method", "PUT" } },
            false, "60005", "use HTTP but method or path is invalid" }),
    [](const ::testing::TestParamInfo<AcceptanceCase>& row) {
        return std::string(row.param.name);
    });

TEST_F(Usage, SendEventCarriesExactlyItsKeys)
{
    UsageSendRecord record;
    record.role = "client";
    record.connection_state = "5";
    ZoAiChatUtils::reportSendEvent(record);
    const QList<ZoCapturedEvent> got = events("copilot_sdksend");
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(sorted(got[0].fields.keys()), sendKeys());
    EXPECT_EQ(got[0].fields["connection_state"], "5");
    EXPECT_EQ(got[0].fields["invoke_type"], "local");
    EXPECT_TRUE(got[0].hashForm);
}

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
        ZoHostProfile::instance().setValue("cloud/45946", QString::fromUtf8(row.config));
        ZoHostRuntime::clearCapturedEvents();
        UsageReceiveRecord record;
        ZoAiChatUtils::reportReceiveEvent(record);
        const QList<ZoCapturedEvent> got = receives();
        ASSERT_EQ(got.size(), 1) << row.config;
        EXPECT_EQ(got[0].fields["pb"], QString::number(row.pb)) << row.config;
        EXPECT_EQ(got[0].probability, row.pb) << row.config;
        EXPECT_EQ(record.pb, row.pb) << row.config;
    }
}

TEST_F(Usage, WithoutTheDataCollectionServiceNothingIsPosted)
{
    ZoHostRuntime::removeDcInfo();
    UsageReceiveRecord record;
    ZoAiChatUtils::reportReceiveEvent(record);
    EXPECT_TRUE(ZoHostRuntime::capturedEvents().isEmpty());
    ZoHostRuntime::installDefaultServices();
}

TEST_F(Usage, ModuleAndVersionAreFilledOnlyWhenEmpty)
{
    UsageReceiveRecord own;
    own.module = "mine";
    own.module_ver = "X1";
    ZoAiChatUtils::reportReceiveEvent(own);
    UsageReceiveRecord plain;
    ZoAiChatUtils::reportReceiveEvent(plain);
    const QList<ZoCapturedEvent> got = receives();
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0].fields["module"], "mine");
    EXPECT_EQ(got[0].fields["module_ver"], "X1");
    // The test program itself holds the library's code; it lies outside any pool folder.
    EXPECT_EQ(got[1].fields["module"], "engine_test");
    EXPECT_EQ(got[1].fields["module_ver"], QStringLiteral("M") + QStringLiteral(ZOAI_VERSION_TEXT));
}

TEST(UsageModuleVersion, PluginVersionFromThePoolFolder)
{
    const QString pool = QDir::toNativeSeparators("/home/u/.velmor/qel/addons/pool/win-x64");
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
        EXPECT_EQ(
            ZoAiChatUtils::pluginVersionOf(QDir::toNativeSeparators(row.path), pool), row.version)
            << row.path;
}

TEST(UsageErrorCode, PrintfGeneralFormat)
{
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(500), "500");
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(1e6), "1e+06");
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(999999), "999999");
    EXPECT_EQ(ZoAiChatUtils::errorCodeText(12345678), "1.23457e+07");
}

class Relay : public HostFixture
{
protected:
    ZoAiPushBizSdk sdk { nullptr };

    QList<ZoCapturedEvent> relayed() { return events("push_event"); }
};

TEST_F(Relay, AddsUserIdAndTypeWhenMissing)
{
    ZoHostProfile::instance().setValue("account/user_type", 3);
    sdk.onReportDcData("push_event", { { "a", "1" }, { "userid", "stale" } });
    const QList<ZoCapturedEvent> got = relayed();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields["a"], "1");
    EXPECT_TRUE(got[0].fields.contains("userid"));
    EXPECT_NE(got[0].fields["userid"], "stale");
    EXPECT_EQ(got[0].fields["usertype"], "3");
    EXPECT_EQ(got[0].probability, 1);
    EXPECT_FALSE(got[0].hashForm);
}

TEST_F(Relay, KeepsItsOwnUserFields)
{
    sdk.onReportDcData(
        "push_event", { { "userdid", "d1" }, { "userid", "mine" }, { "usertype", "9" } });
    const QList<ZoCapturedEvent> got = relayed();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].fields["userid"], "mine");
    EXPECT_EQ(got[0].fields["usertype"], "9");
    EXPECT_EQ(got[0].fields.size(), 3);
}

TEST_F(Relay, EmptyNameOrFieldsAreDropped)
{
    sdk.onReportDcData("", { { "a", "1" } });
    sdk.onReportDcData("push_event", {});
    EXPECT_TRUE(ZoHostRuntime::capturedEvents().isEmpty());
}

} // namespace
