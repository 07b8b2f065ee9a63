// The checks of caller values on their own: which HTTP paths stay on the base, which header names
// are tokens, and how deep and how large a value may be, walked without recursion.
#include "engine/requestchecks.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <string>

using namespace ZoAiChat;

namespace {

// One row of the path table. The refusal field also picks the branch of the test: nullptr expects
// an empty answer from checkApiPath, anything else must occur inside a message that names
// "api_path".
struct PathCase
{
    const char* path;
    /// A piece of the refusal, or nullptr when the path passes.
    const char* refusal;
};

class ApiPaths : public ::testing::TestWithParam<PathCase>
{
};

// Wraps the inner value from the inside out, an array on even rounds and an object on odd ones, so
// a walk over the result has to pass through both kinds of container. nested(2) first makes [1],
// then {"k":[1]}; nested(0) returns the inner value as it is.
QJsonValue nested(int depth, const QJsonValue& inner = QJsonValue(1))
{
    QJsonValue value = inner;
    for (int i = 0; i < depth; ++i)
        value = (i % 2) ? QJsonValue(QJsonObject { { QStringLiteral("k"), value } })
                        : QJsonValue(QJsonArray { value });
    return value;
}

} // namespace

TEST_P(ApiPaths, OnlyPathsOnTheBasePass)
{
    const PathCase& c = GetParam();
    const QString refusal = checkApiPath(QString::fromUtf8(c.path));
    // A passing row stops here, because the expectations below need a message that is not empty.
    if (!c.refusal) {
        EXPECT_TRUE(refusal.isEmpty()) << qPrintable(refusal);
        return;
    }
    // A row gives just the telling fragment of the message; the field name at the front is checked
    // here for all the refusing rows at once.
    EXPECT_TRUE(refusal.startsWith(QLatin1String("\"api_path\""))) << qPrintable(refusal);
    EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << qPrintable(refusal);
}

// Segments are counted as a depth: "/a/../b" goes 1, 0, 1 and passes, "/a/../../x" goes 1, 0, -1
// and is refused. "%2e" counts as a dot, while "%2f", "%5c" and "%25" in the path are refused
// outright, yet pass after "?" or "#". A colon is refused in a first segment without a leading
// slash, where it would read as a scheme. The last literal is split because "\xa8b" would be taken
// as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(Table, ApiPaths,
    ::testing::Values(PathCase { "/api/v1/chat", nullptr }, PathCase { "/a/../b", nullptr },
        PathCase { "/a/./b/..", nullptr }, PathCase { "/a//b", nullptr },
        PathCase { "/a?next=../../x&to=http://y", nullptr }, PathCase { "/a#/../../x", nullptr },
        PathCase { "/a/..b/c..", nullptr },
        // Without the leading "/": the paths callers in the suite send.
        PathCase { "api/v1/chat", nullptr },
        PathCase { "open/api/view/yundoc/v1/configures", nullptr },
        PathCase { "a/s1/close", nullptr }, PathCase { "a/..", nullptr },
        PathCase { "/v1:chat", nullptr }, PathCase { "a/b:c", nullptr },
        PathCase { "/a?to=%2F%5C%25", nullptr }, PathCase { "/a#%2F", nullptr },
        PathCase { "/a%20b/%41", nullptr }, PathCase { "http://127.0.0.2/x", "is a whole url" },
        PathCase { "v1:chat", "is a whole url" }, PathCase { "@127.0.0.2:8443/x", "\"@\"" },
        PathCase { "//127.0.0.2/x", "starts with \"//\"" }, PathCase { "/x@127.0.0.2", "\"@\"" },
        PathCase { "/\\\\127.0.0.2\\x", "backslash" }, PathCase { "/../x", "climbs above" },
        PathCase { "../x", "climbs above" }, PathCase { "a/../../x", "climbs above" },
        PathCase { "/a/../../x", "climbs above" }, PathCase { "/%2e%2e/x", "climbs above" },
        PathCase { "/a/%2E./%2e%2E/x", "climbs above" }, PathCase { "/a/..%2F..%2Fx", "encoded" },
        PathCase { "/a%2fb", "encoded" }, PathCase { "a/%5C..%5Cx", "encoded" },
        PathCase { "/a/%252e%252e/%252e%252e/x", "encoded" },
        PathCase { "/a\r\nHost: evil", "CR, LF or NUL" }, PathCase { "/a\tb", "control character" },
        PathCase { "/a\x0b", "control character" }, PathCase { "/a\x7f", "control character" },
        PathCase { "/a\xe2\x80\xa8"
                   "b",
            "control character" }));

struct JoinCase
{
    const char* base;
    const char* path;
    const char* url;
};

class JoinedUrls : public ::testing::TestWithParam<JoinCase>
{
};

// Whichever side brings the slash, both sides or neither, the result must hold exactly one at the
// joint.
TEST_P(JoinedUrls, OneSlashBetweenBaseAndPath)
{
    const JoinCase& c = GetParam();
    // Compared as std::string, so that the C string in the row is matched by content and a failure
    // prints readable text.
    EXPECT_EQ(
        joinBaseAndPath(QString::fromUtf8(c.base), QString::fromUtf8(c.path)).toStdString(), c.url);
}

INSTANTIATE_TEST_SUITE_P(Table, JoinedUrls,
    ::testing::Values(JoinCase { "https://h/base", "/x/y", "https://h/base/x/y" },
        JoinCase { "https://h/base/", "/x/y", "https://h/base/x/y" },
        JoinCase { "https://h/base", "x/y", "https://h/base/x/y" },
        JoinCase { "https://h/base/", "x/y", "https://h/base/x/y" },
        JoinCase { "https://h/base//", "x", "https://h/base/x" },
        JoinCase { "https://h", "x?q=1", "https://h/x?q=1" },
        // No base: a relative reference, never a host of the caller's.
        JoinCase { "", "x/y", "/x/y" }, JoinCase { "", "/x/y", "/x/y" }));

// The comparison forgives one leading slash, on either side, and nothing else.
TEST(ApiPathNames, TheSamePathWithOrWithoutItsLeadingSlash)
{
    const QString known = QStringLiteral("open/api/view/yundoc/v1/configures");
    EXPECT_TRUE(isSameApiPath(QStringLiteral("open/api/view/yundoc/v1/configures"), known));
    EXPECT_TRUE(isSameApiPath(QStringLiteral("/open/api/view/yundoc/v1/configures"), known));
    EXPECT_TRUE(isSameApiPath(QStringLiteral("/open/api/view/yundoc/v1/configures"),
        QStringLiteral("/open/api/view/yundoc/v1/configures")));
    // A second leading slash, another letter case or a trailing slash each make it a different
    // path.
    EXPECT_FALSE(isSameApiPath(QStringLiteral("//open/api/view/yundoc/v1/configures"), known));
    EXPECT_FALSE(isSameApiPath(QStringLiteral("/Open/api/view/yundoc/v1/configures"), known));
    EXPECT_FALSE(isSameApiPath(QStringLiteral("/open/api/view/yundoc/v1/configures/"), known));
}

TEST(HeaderChecks, TokensAndLineBreaks)
{
    for (const char* name : { "X-Ui-Position", "request_id", "a!#$%&'*+-.^_`|~9" })
        EXPECT_TRUE(isHttpToken(QByteArray(name))) << name;
    // The names are QByteArray here since one holds a NUL: the explicit length 3 keeps "X\0Y"
    // whole, where a plain C string would end after "X" and pass as a token. Failures print hex,
    // as the raw bytes include CR and LF.
    for (const QByteArray& name :
        { QByteArray(), QByteArray("X Y"), QByteArray("X:Y"), QByteArray("X\r\nY"),
            QByteArray("X\0Y", 3), QByteArray("\xc3\xa4"), QByteArray("X(Y)") })
        EXPECT_FALSE(isHttpToken(name)) << name.toHex().constData();

    // The bytes c3 a4 are refused in a name above but pass here in a value: names are limited to
    // token characters, values may hold UTF-8 text.
    EXPECT_TRUE(checkHeaderSet({ { "request_id", "r1" }, { "X-Cells", "\xc3\xa4 b" } }).isEmpty());
    EXPECT_TRUE(
        checkHeaderSet({ { "X-A", std::string("v\0w", 3) } }).contains(QLatin1String("X-A")));
    // The value is fine here, so the refusal can come from the space in the name alone.
    EXPECT_TRUE(checkHeaderSet({ { "X A", "v" } }).contains(QLatin1String("[X A]")));
}

TEST(HeaderChecks, CallerValuesThatBecomeHeaders)
{
    // Turns the argument order of checkHeaderValues around, so that the event type can have a
    // default and most calls state just the parameters under test.
    const auto refusal = [](const QJsonObject& params, const char* eventType = "chat") {
        return checkHeaderValues(eventType, params);
    };
    // In "api_header" an entry with an empty name is skipped, so even its CR and LF cause no
    // refusal, and entries whose value is a number or an object do not cause one either.
    EXPECT_TRUE(refusal({ { QStringLiteral("request_id"), QStringLiteral("r1") },
                            { QStringLiteral("component"), QStringLiteral("writer") },
                            { QStringLiteral("api_ver"), QStringLiteral("2") },
                            { QStringLiteral("api_header"),
                                QJsonObject { { QStringLiteral("X-Cells"), QStringLiteral("A1") },
                                    { QStringLiteral(""), QStringLiteral("ignored\r\n") },
                                    { QStringLiteral("X-Count"), 3 },
                                    { QStringLiteral("X-Nested"), QJsonObject() } } } })
                    .isEmpty());
    EXPECT_TRUE(refusal({ { QStringLiteral("request_id"), QStringLiteral("r1\r\nX: y") } })
                    .contains(QLatin1String("request_id")));
    EXPECT_TRUE(refusal({ { QStringLiteral("component"), QStringLiteral("w\nx") } })
                    .contains(QStringLiteral("component")));
    // A string of one NUL character, which is not the same as an empty string: the check has to
    // look at the characters and not at a C string.
    EXPECT_TRUE(refusal({ { QStringLiteral("api_ver"), QString(QChar(0)) } })
                    .contains(QStringLiteral("api_ver")));
    // The parameters are empty, so only the event type can be at fault.
    EXPECT_TRUE(refusal({}, "chat\r\n").contains(QStringLiteral("event type")));
    EXPECT_TRUE(refusal({ { QStringLiteral("api_header"),
                            QJsonObject { { QStringLiteral("X-A"),
                                QStringLiteral("1\r\n\r\nGET / HTTP/1.1") } } } })
                    .contains(QLatin1String("\"api_header\" [X-A]")));
    // The refused name is quoted with its CR and LF written out as the text \x0d and \x0a, so the
    // message itself stays on one line.
    EXPECT_TRUE(
        refusal({ { QStringLiteral("api_header"),
                    QJsonObject { { QStringLiteral("X-A\r\nHost"), QStringLiteral("h") } } } })
            .contains(QLatin1String("[X-A\\x0d\\x0aHost] is not an HTTP token")));
    // The value "x" is harmless; the name alone decides. The names are spelled in mixed, lower and
    // upper case because header names are compared without regard to case.
    for (const char* name :
        { "Host", "content-length", "Transfer-Encoding", "CONNECTION", "Cookie", "Authorization" })
        EXPECT_TRUE(refusal({ { QStringLiteral("api_header"),
                                QJsonObject { { QLatin1String(name), QStringLiteral("x") } } } })
                        .contains(QLatin1String("is set by the client only")))
            << name;
}

// Header values: CR, LF and NUL split the line; the other control characters and the line breaks
// of Unicode are refused too, whether the value is the caller's (text) or the header set's (UTF-8
// bytes). Tab and every other character pass.
struct ValueCase
{
    // Becomes the name of the generated test, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // A QString and not a C string, so that a row can hold a NUL in the middle of its value.
    QString value;
    /// A piece of the refusal, or nullptr when the value passes.
    const char* refusal;
};

class HeaderValues : public ::testing::TestWithParam<ValueCase>
{
};

// Sends one value along four routes, as request id, as extra header, in a finished header set and
// as event type, and expects the same verdict from each, so that no route is laxer than the
// others.
TEST_P(HeaderValues, RefusedWhereverTheyBecomeHeaders)
{
    const ValueCase& c = GetParam();
    const QString asRequestId
        = checkHeaderValues("chat", QJsonObject { { QStringLiteral("request_id"), c.value } });
    const QString asExtraHeader = checkHeaderValues("chat",
        QJsonObject {
            { QStringLiteral("api_header"), QJsonObject { { QStringLiteral("X-A"), c.value } } } });
    const QString inHeaderSet = checkHeaderSet({ { "X-A", c.value.toUtf8().toStdString() } });
    const QString asEventType = checkHeaderValues(c.value.toUtf8().constData(), QJsonObject());
    // The plain yes-or-no check must agree with the routes that build messages.
    EXPECT_EQ(isUnsafeHeaderValue(c.value), c.refusal != nullptr);
    if (!c.refusal) {
        EXPECT_TRUE(asRequestId.isEmpty()) << qPrintable(asRequestId);
        EXPECT_TRUE(asExtraHeader.isEmpty()) << qPrintable(asExtraHeader);
        EXPECT_TRUE(inHeaderSet.isEmpty()) << qPrintable(inHeaderSet);
        EXPECT_TRUE(asEventType.isEmpty()) << qPrintable(asEventType);
        return;
    }
    // The whole message is compared, not a piece: each route puts its own prefix before the same
    // reason, as in "request_id" holds CR, LF or NUL.
    EXPECT_EQ(asRequestId, QStringLiteral("\"request_id\" ") + QLatin1String(c.refusal));
    EXPECT_EQ(asExtraHeader, QStringLiteral("\"api_header\" [X-A] ") + QLatin1String(c.refusal));
    EXPECT_EQ(inHeaderSet, QStringLiteral("header [X-A] ") + QLatin1String(c.refusal));
    // The event type's bytes end at a NUL: there it is a shorter value, and passes.
    if (!c.value.contains(QChar(0))) {
        EXPECT_EQ(asEventType, QStringLiteral("the event type ") + QLatin1String(c.refusal));
    }
}

// Puts the character between two letters, so it is found only by a check that looks inside the
// value and not just at its ends.
QString withUnit(char16_t unit)
{
    return QStringLiteral("a") + QChar(ushort(unit)) + QStringLiteral("b");
}

// The two possible reasons. When a value earns both, this one wins, even if the other character
// comes first.
constexpr char kLineBreak[] = "holds CR, LF or NUL";
constexpr char kControl[] = "holds a control character or line separator";

// The passing rows sit right beside the refused ones: U+0084 and U+0086 around U+0085, and U+2027
// just below U+2028. In the last row a vertical tab stands before the LF, yet the line break is
// the reported reason, so a check may not settle for the first bad character it meets.
INSTANTIATE_TEST_SUITE_P(Table, HeaderValues,
    ::testing::Values(ValueCase { "plain", QStringLiteral("r-1 two"), nullptr },
        ValueCase { "tab", withUnit(u'\t'), nullptr },
        ValueCase { "latin_and_cjk", QStringLiteral("\u00e9\u4e2d\u0080\u0084\u0086"), nullptr },
        ValueCase { "next_to_the_separators", withUnit(u'\u2027'), nullptr },
        ValueCase { "cr", withUnit(u'\r'), kLineBreak },
        ValueCase { "lf", withUnit(u'\n'), kLineBreak },
        ValueCase { "nul", withUnit(u'\0'), kLineBreak },
        ValueCase { "vt", withUnit(u'\v'), kControl },
        ValueCase { "ff", withUnit(u'\f'), kControl },
        ValueCase { "soh", withUnit(u'\x01'), kControl },
        ValueCase { "unit_separator", withUnit(u'\x1f'), kControl },
        ValueCase { "del", withUnit(u'\x7f'), kControl },
        ValueCase { "next_line", withUnit(u'\u0085'), kControl },
        ValueCase { "line_separator", withUnit(u'\u2028'), kControl },
        ValueCase { "paragraph_separator", withUnit(u'\u2029'), kControl },
        ValueCase { "control_then_lf", QStringLiteral("a\x0b\nb"), kLineBreak }),
    [](const ::testing::TestParamInfo<ValueCase>& row) { return std::string(row.param.name); });

TEST(JsonChecks, DepthIsCountedWithoutRecursion)
{
    // The limit is inclusive: 1024 levels pass and 1025 do not, and the innermost number is not
    // counted as a level. The -1 turns the size limit off, since any text would be longer than
    // that.
    EXPECT_TRUE(checkJsonValue(nested(1024), "data", 1024, -1).isEmpty());
    EXPECT_EQ(checkJsonValue(nested(1025), "data", 1024, -1).toStdString(),
        "\"data\" is nested deeper than 1024 levels");
    // A plain string has no levels, so it passes even a depth limit of 0.
    EXPECT_TRUE(checkJsonValue(QJsonValue(QStringLiteral("x")), "data", 0, -1).isEmpty());
    // As deep as a caller can build it; serialising it would overflow the stack.
    EXPECT_FALSE(checkJsonValue(nested(50000), "data", 1024, -1).isEmpty());
}

TEST(JsonChecks, SizeIsALowerBoundOfTheCompactText)
{
    // {"q":"xxxxxxxxxx"} is 18 bytes.
    const QJsonObject small { { QStringLiteral("q"), QString(10, QLatin1Char('x')) } };
    // The size limit is inclusive too: 18 bytes pass at 18 and are refused at 17, with the limit
    // named in the message.
    EXPECT_TRUE(checkJsonValue(small, "data", 1024, 18).isEmpty());
    EXPECT_TRUE(checkJsonValue(small, "data", 1024, 17).contains(QLatin1String("17 bytes")));
    // One element of each other kind, so that the byte count for numbers, booleans, null, strings
    // and empty objects is checked, together with the commas between them.
    const QJsonArray many(
        QJsonArray { 1, true, QJsonValue(), QStringLiteral("ab"), QJsonObject() });
    // [1,true,null,"ab",{}] is 21 bytes.
    EXPECT_TRUE(checkJsonValue(many, "data", 1024, 21).isEmpty());
    // One byte less than the exact size must already be refused, which shows that the bound is
    // exact for plain values like these.
    EXPECT_FALSE(checkJsonValue(many, "data", 1024, 20).isEmpty());
}
