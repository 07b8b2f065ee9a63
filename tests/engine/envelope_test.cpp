// The envelope of a request: header set, body, request ids, the v5 header set.
#include "engine/zoaichatclientimpl.h"
#include "enginetestsupport.h"
#include "push/zoaienvelope.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

using namespace enginetest;

namespace {

// Checks the envelope that ZoAiChatClientImpl::pack builds from an event type, an action, params
// and data, and the header helpers beside it, without sending anything. The fixture puts known
// device, product and language values into the process-wide ZoHostProfile, so header sets can be
// compared whole. The pack tests read the returned RequestInfo, and some also match captured log
// lines; the later tests call generateRequestId, clientHeaderSet and toV5HeaderSet directly. The
// profile is shared state, so a test that adds a setting relies on the base fixture clearing it
// afterwards.
class Envelope : public HostFixture
{
protected:
    void SetUp() override
    {
        // Must come first: the base SetUp clears the whole profile, so values set before it would
        // be lost.
        HostFixture::SetUp();
        ZoHostProfile& profile = ZoHostProfile::instance();
        // The three device ids differ on purpose, so that a header filled from the wrong one shows
        // up in a comparison.
        profile.setValue(QStringLiteral("device/hdid"), QStringLiteral("H1"));
        profile.setValue(QStringLiteral("device/hdid3"), QStringLiteral("H3"));
        profile.setValue(QStringLiteral("device/uuid"), QStringLiteral("U1"));
        profile.setValue(QStringLiteral("product/version"), QStringLiteral("12.1.0.17"));
        profile.setValue(QStringLiteral("product/channel"), QStringLiteral("00042"));
        profile.setValue(QStringLiteral("product/ui_language"), QStringLiteral("zh_CN"));
    }

    // Gives a missing header a marker text of its own, so that a test can tell "not sent" from
    // "sent with an empty value".
    static QString header(const ZoAiChat::RequestInfo& r, const char* name)
    {
        const auto it = r.header.find(name);
        return it == r.header.end() ? QStringLiteral("<absent>")
                                    : QString::fromStdString(it->second);
    }
};

TEST_F(Envelope, HeaderSetAndBody)
{
    const ZoAiChat::RequestInfo r = ZoAiChatClientImpl::pack("chat_event", "ask",
        QJsonObject { { QStringLiteral("component"), QStringLiteral("writer") },
            { QStringLiteral("api_ver"), QStringLiteral("v2") },
            { QStringLiteral("request_id"), QStringLiteral("r1") },
            { QStringLiteral("use_sse"), true } },
        QJsonObject { { QStringLiteral("q"), QStringLiteral("hi") } });
    // Compared as a whole, so an extra header fails the test as much as a missing one; X-Product,
    // for example, must not appear here. device_id comes from device/hdid3 ("H3"), not from hdid
    // or uuid, and X-HeartBeat is "true" because use_sse is true.
    const ZoAiChat::HeaderSet expected { { "client_type", "qel-pc" }, { "device_id", "H3" },
        { "client_ver", "12.1.0.17" }, { "client_chan", "00042" }, { "client_lang", "zh_CN" },
        { "event_type", "chat_event" }, { "component", "writer" }, { "api_ver", "v2" },
        { "request_id", "r1" }, { "X-HeartBeat", "true" } };
    EXPECT_EQ(r.header, expected);
    EXPECT_EQ(r.requestId, QStringLiteral("r1"));
    EXPECT_EQ(r.action, QStringLiteral("ask"));
    // The body is compact JSON that wraps the caller's data next to the action. It is 34 bytes
    // long, so the event_data line checked below reads "[34 bytes]".
    EXPECT_EQ(r.body, QByteArray(R"({"action":"ask","data":{"q":"hi"}})"));
    // Nothing in params asks for HTTP, so the flag stays false and the path and method stay empty.
    EXPECT_FALSE(r.useHttp);
    EXPECT_TRUE(r.apiPath.isEmpty());
    EXPECT_TRUE(r.apiMethod.isEmpty());
    // The match is on the complete line. Header names are in byte order, which puts the upper-case
    // X-HeartBeat before the lower-case names.
    EXPECT_TRUE(logged(info(QStringLiteral(
        "ZoAiChatClientImpl::pack request_id: [r1] header: "
        "[{\"X-HeartBeat\":\"true\",\"api_ver\":\"v2\","
        "\"client_chan\":\"00042\",\"client_lang\":\"zh_CN\",\"client_type\":\"qel-pc\","
        "\"client_ver\":\"12.1.0.17\",\"component\":\"writer\",\"device_id\":\"H3\","
        "\"event_type\":\"chat_event\",\"request_id\":\"r1\"}]"))));
    // The question itself is for the debug level only.
    EXPECT_TRUE(logged(info(QStringLiteral("ZoAiChatClientImpl::pack request_id: [r1] event_data: "
                                           "[%1 bytes]")
                                .arg(r.body.size()))));
    for (const QString& line : logs())
        EXPECT_FALSE(line.contains(QLatin1String("\"q\":\"hi\""))) << qPrintable(line);
}

// Wrong types are not converted: the number 5 and the boolean true give empty strings, and the
// text "true" does not switch use_sse on. Null event and action pointers are accepted.
TEST_F(Envelope, MissingOrMistypedParametersGiveEmptyValues)
{
    const ZoAiChat::RequestInfo r = ZoAiChatClientImpl::pack(nullptr, nullptr,
        QJsonObject { { QStringLiteral("component"), 5 }, { QStringLiteral("api_ver"), true },
            { QStringLiteral("use_sse"), QStringLiteral("true") } },
        QJsonValue());
    EXPECT_EQ(header(r, "component"), QStringLiteral(""));
    EXPECT_EQ(header(r, "api_ver"), QStringLiteral(""));
    EXPECT_EQ(header(r, "event_type"), QStringLiteral(""));
    EXPECT_EQ(header(r, "X-HeartBeat"), QStringLiteral("false"));
    EXPECT_EQ(header(r, "X-Product"), QStringLiteral("<absent>"));
    // With no request_id in params an id is generated, and the same one must be in the field and
    // in the header.
    EXPECT_FALSE(r.requestId.isEmpty());
    EXPECT_EQ(header(r, "request_id"), r.requestId);
}

// Caller names are mapped before they are stored: X-Client-Request-ID becomes request_id and
// x-cells becomes cells, while X-Product keeps its prefix. An entry with an empty name is dropped.
TEST_F(Envelope, ApiHeaderCoversAndAdds)
{
    const QJsonObject params { { QStringLiteral("request_id"), QStringLiteral("r1") },
        { QStringLiteral("component"), QStringLiteral("writer") },
        { QStringLiteral("api_header"),
            QJsonObject { { QStringLiteral("X-Client-Request-ID"), QStringLiteral("r2") },
                { QStringLiteral("x-cells"), 42 },
                { QStringLiteral(""), QStringLiteral("ignored") },
                { QStringLiteral("X-HeartBeat"), QStringLiteral("forced") },
                { QStringLiteral("X-Product"), QStringLiteral("OTHER") } } } };
    const ZoAiChat::RequestInfo r = ZoAiChatClientImpl::pack("ev", "ask", params, QJsonObject());
    // The caller's header changes only what is sent. The request's own id stays r1, and the log
    // lines below carry r1 too.
    EXPECT_EQ(r.requestId, QStringLiteral("r1"));
    EXPECT_EQ(header(r, "request_id"), QStringLiteral("r2"));
    EXPECT_EQ(header(r, "cells"), QStringLiteral("42"));
    EXPECT_EQ(header(r, "X-HeartBeat"), QStringLiteral("false"));
    EXPECT_EQ(header(r, "X-Product"), QStringLiteral("OTHER")); // only intranet mode sets it
    EXPECT_EQ(header(r, ""), QStringLiteral("<absent>"));
    EXPECT_TRUE(
        logged(info(QStringLiteral("ZoAiChatClientImpl::pack request_id: [r1] external cover "
                                   "header key: [request_id], new value: [r2], old value: [r1]"))));
    EXPECT_TRUE(logged(info(QStringLiteral("ZoAiChatClientImpl::pack request_id: [r1] external add "
                                           "header key: [cells], value: [42]"))));
    // X-HeartBeat is set after the caller's headers, so the caller's one is an addition.
    EXPECT_TRUE(logged(info(QStringLiteral("ZoAiChatClientImpl::pack request_id: [r1] external add "
                                           "header key: [X-HeartBeat], value: [forced]"))));
}

// Here the mode's value wins over the caller's X-Product; without the mode, "OTHER" is kept, as
// the test above shows.
TEST_F(Envelope, IntranetModeAlwaysSaysQel)
{
    ZoHostProfile::instance().setValue(QStringLiteral("features/intranet"), true);
    const ZoAiChat::RequestInfo r = ZoAiChatClientImpl::pack("ev", "ask",
        QJsonObject { { QStringLiteral("api_header"),
            QJsonObject { { QStringLiteral("X-Product"), QStringLiteral("OTHER") } } } },
        QJsonObject());
    EXPECT_EQ(header(r, "X-Product"), QStringLiteral("QEL"));
}

// QJsonObject keeps its keys sorted, so "TRACE" comes before "trace" whatever the order written
// here. The later name counts as a duplicate and is dropped, value included.
TEST_F(Envelope, ApiHeaderNamesThatDifferOnlyInCaseKeepTheFirstInByteOrder)
{
    const ZoAiChat::RequestInfo r = ZoAiChatClientImpl::pack("ev", "ask",
        QJsonObject { { QStringLiteral("api_header"),
            QJsonObject { { QStringLiteral("trace"), QStringLiteral("lower") },
                { QStringLiteral("TRACE"), QStringLiteral("upper") } } } },
        QJsonObject());
    EXPECT_EQ(header(r, "TRACE"), QStringLiteral("upper"));
    EXPECT_EQ(header(r, "trace"), QStringLiteral("<absent>"));
}

TEST_F(Envelope, ApiHeaderWithNestedValuesDoesNotBreakThePack)
{
    const QJsonObject params { { QStringLiteral("api_header"),
        QJsonObject { { QStringLiteral("nested"),
                          QJsonObject { { QStringLiteral("a"), QJsonArray { 1, 2 } } } },
            { QStringLiteral("list"), QJsonArray { QStringLiteral("x") } },
            { QStringLiteral("flag"), true }, { QStringLiteral("none"), QJsonValue() } } } };
    const ZoAiChat::RequestInfo r = ZoAiChatClientImpl::pack("ev", "ask", params, QJsonObject());
    // Objects and null become empty text, yet the header is still present; a boolean becomes
    // "true" or "false" text.
    EXPECT_EQ(header(r, "nested"), QStringLiteral(""));
    EXPECT_EQ(header(r, "flag"), QStringLiteral("true"));
    EXPECT_EQ(header(r, "none"), QStringLiteral(""));
}

// An id has three parts joined by underscores: digits, a host part of either two dotted numbers or
// six digits, and twelve lower-case hex digits. Needs no profile values, hence no fixture.
TEST(RequestId, FormAndProcessWideHostPart)
{
    const QRegularExpression form(
        QStringLiteral("^(\\d+)_(\\d{1,3}\\.\\d{1,3}|\\d{6})_([0-9a-f]{12})$"));
    QSet<QString> hostParts;
    QSet<QString> ids;
    for (int i = 0; i < 200; ++i) {
        const QString id = QString::fromStdString(ZoAiChat::generateRequestId());
        const QRegularExpressionMatch m = form.match(id);
        ASSERT_TRUE(m.hasMatch()) << id.toStdString();
        hostParts.insert(m.captured(2));
        ids.insert(id);
    }
    // One distinct value over 200 ids: the host part must not be drawn anew for each id.
    EXPECT_EQ(hostParts.size(), 1);
    EXPECT_EQ(ids.size(), 200); // same millisecond, different UUID part
}

// The device id here is the uuid ("U1"), unlike device_id in pack's header set, which carries
// hdid3.
TEST_F(Envelope, ClientHeaderSetHasExactlyTheTenEntries)
{
    const ZoAiChat::HeaderSet expected { { "X-Client-Request-ID", "r9" },
        { "X-Client-Product", "QEL" }, { "X-Client-Type", "qel-pc" },
        { "X-Client-Component", "sheet" }, { "X-Client-Version", "12.1.0.17" },
        { "X-Client-Channel", "00042" }, { "X-Client-Language", "zh_CN" },
        { "X-Client-HDID1", "H1" }, { "X-Client-HDID3", "H3" }, { "X-Client-Device-ID", "U1" } };
    EXPECT_EQ(ZoAiChat::clientHeaderSet(QStringLiteral("r9"), QStringLiteral("sheet")), expected);
}

TEST_F(Envelope, V5HeaderSetWithBothShortAndLongNames)
{
    ZoAiChat::RequestInfo r;
    r.requestId = QStringLiteral("r5");
    r.header = { { "X-Client-Ver", "short" }, { "X-Client-Version", "long" },
        { "X-Client-Chan", "c" }, { "X-Client-Lang", "l" }, { "X-Cells", "keep" } };
    ZoAiChat::toV5HeaderSet(QStringLiteral("writer"), r);
    // Uses count() because operator[] would insert the missing name and spoil the size check at
    // the end.
    EXPECT_EQ(r.header.count("X-Client-Ver"), 0u);
    EXPECT_EQ(r.header.count("X-Client-Chan"), 0u);
    EXPECT_EQ(r.header.count("X-Client-Lang"), 0u);
    EXPECT_EQ(r.header["X-Client-Version"], "12.1.0.17");
    EXPECT_EQ(r.header["X-Client-Channel"], "00042");
    EXPECT_EQ(r.header["X-Client-Language"], "zh_CN");
    EXPECT_EQ(r.header["X-Client-Request-ID"], "r5");
    EXPECT_EQ(r.header["X-Client-Component"], "writer");
    EXPECT_EQ(r.header["X-Cells"], "keep");
    // The ten client headers plus the caller's X-Cells.
    EXPECT_EQ(r.header.size(), 11u);
}

} // namespace
