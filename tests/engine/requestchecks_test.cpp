// The checks of caller values on their own: which HTTP paths stay on the base, which header names
// are tokens, and how deep and how large a value may be, walked without recursion.
#include "engine/requestchecks.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>
#include <string>

using namespace ZoAiChat;

namespace {

// A row serves both outcomes: a null refusal means the path must pass, and any other text must
// occur within the message returned.
struct PathCase
{
    const char* path;
    /// A piece of the refusal, or nullptr when the path passes.
    const char* refusal;
};

class ApiPaths : public ::testing::TestWithParam<PathCase>
{
};

// Wraps inner from the inside out, taking turns between an array (even i) and an object under "k"
// (odd i), so the depth check has to descend through both container kinds. For example, nested(2)
// gives {"k":[1]}, and nested(0) gives back inner itself.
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
    // fromUtf8() reads up to the first NUL, so a table row cannot carry a NUL inside its path.
    const QString refusal = checkApiPath(QString::fromUtf8(c.path));
    if (!c.refusal) {
        EXPECT_TRUE(refusal.isEmpty()) << qPrintable(refusal);
        return;
    }
    // The refusal has to open with the quoted parameter name, so that a caller can tell which of
    // its values was turned down.
    EXPECT_TRUE(refusal.startsWith(QLatin1String("\"api_path\""))) << qPrintable(refusal);
    EXPECT_TRUE(refusal.contains(QLatin1String(c.refusal))) << qPrintable(refusal);
}

// Climbing is judged by running depth, not by the mere presence of "..": "/a/../b" goes 1, 0, 1
// and passes, while "/a/../../x" goes 1, 0, -1 and is refused. Percent-encoded dots count as dots,
// so "/a/%2E./%2e%2E/x" is refused like "/a/../../x". Text after "?" or "#" is no longer path, and
// names such as "..b" are ordinary segments.
INSTANTIATE_TEST_SUITE_P(Table, ApiPaths,
    ::testing::Values(PathCase { "/api/v1/chat", nullptr }, PathCase { "/a/../b", nullptr },
        PathCase { "/a/./b/..", nullptr }, PathCase { "/a//b", nullptr },
        PathCase { "/a?next=../../x&to=http://y", nullptr }, PathCase { "/a#/../../x", nullptr },
        PathCase { "/a/..b/c..", nullptr }, PathCase { "api/v1/chat", "must start with \"/\"" },
        PathCase { "http://127.0.0.2/x", "must start with \"/\"" },
        PathCase { "@127.0.0.2:8443/x", "must start with \"/\"" },
        PathCase { "//127.0.0.2/x", "starts with \"//\"" }, PathCase { "/x@127.0.0.2", "\"@\"" },
        PathCase { "/\\\\127.0.0.2\\x", "backslash" }, PathCase { "/../x", "climbs above" },
        PathCase { "/a/../../x", "climbs above" }, PathCase { "/%2e%2e/x", "climbs above" },
        PathCase { "/a/%2E./%2e%2E/x", "climbs above" },
        PathCase { "/a\r\nHost: evil", "CR, LF or NUL" }));

TEST(HeaderChecks, TokensAndLineBreaks)
{
    for (const char* name : { "X-Ui-Position", "request_id", "a!#$%&'*+-.^_`|~9" })
        EXPECT_TRUE(isHttpToken(QByteArray(name))) << name;
    // The explicit length 3 keeps the NUL inside the name; without it QByteArray would stop at "X"
    // and the row would test a valid token.
    for (const QByteArray& name :
        { QByteArray(), QByteArray("X Y"), QByteArray("X:Y"), QByteArray("X\r\nY"),
            QByteArray("X\0Y", 3), QByteArray("\xc3\xa4"), QByteArray("X(Y)") })
        EXPECT_FALSE(isHttpToken(name)) << name.toHex().constData();

    // Bytes outside ASCII are refused in a name but accepted in a value, hence the same two bytes
    // that failed as a token pass here.
    EXPECT_TRUE(checkHeaderSet({ { "request_id", "r1" }, { "X-Cells", "\xc3\xa4 b" } }).isEmpty());
    EXPECT_TRUE(
        checkHeaderSet({ { "X-A", std::string("v\0w", 3) } }).contains(QLatin1String("X-A")));
    // The value is harmless here, so the refusal can come from the space in the name alone; the
    // message quotes that name in brackets.
    EXPECT_TRUE(checkHeaderSet({ { "X A", "v" } }).contains(QLatin1String("[X A]")));
}

TEST(HeaderChecks, CallerValuesThatBecomeHeaders)
{
    // Defaults the event type to a valid one, so that each case below varies just the input it is
    // about.
    const auto refusal = [](const QJsonObject& params, const char* eventType = "chat") {
        return checkHeaderValues(eventType, params);
    };
    // Everything acceptable goes into a single call, so one wrong refusal fails it. The number and
    // the nested object show that a value under "api_header" need not be a string to get through.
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
    // QString(QChar(0)) is a string of length one holding a NUL, not an empty string.
    EXPECT_TRUE(refusal({ { QStringLiteral("api_ver"), QString(QChar(0)) } })
                    .contains(QStringLiteral("api_ver")));
    EXPECT_TRUE(refusal({}, "chat\r\n").contains(QStringLiteral("event type")));
    // A blank line ends an HTTP header block, so this value would start a second request on the
    // connection if it were written out as it stands.
    EXPECT_TRUE(refusal({ { QStringLiteral("api_header"),
                            QJsonObject { { QStringLiteral("X-A"),
                                QStringLiteral("1\r\n\r\nGET / HTTP/1.1") } } } })
                    .contains(QLatin1String("\"api_header\" [X-A]")));
    // The line break in the name comes back escaped as \x0d\x0a, so the refusal itself stays on
    // one line when it is logged.
    EXPECT_TRUE(
        refusal({ { QStringLiteral("api_header"),
                    QJsonObject { { QStringLiteral("X-A\r\nHost"), QStringLiteral("h") } } } })
            .contains(QLatin1String("[X-A\\x0d\\x0aHost] is not an HTTP token")));
    // Header names compare without regard to case, which is why the list mixes capitalised,
    // lower-case and upper-case spellings.
    for (const char* name :
        { "Host", "content-length", "Transfer-Encoding", "CONNECTION", "Cookie", "Authorization" })
        EXPECT_TRUE(refusal({ { QStringLiteral("api_header"),
                                QJsonObject { { QLatin1String(name), QStringLiteral("x") } } } })
                        .contains(QLatin1String("is set by the client only")))
            << name;
}

TEST(JsonChecks, DepthIsCountedWithoutRecursion)
{
    // The limit is inclusive: 1024 containers pass and one more is refused. A size limit of -1
    // leaves the length out of the verdict, so only depth decides here.
    EXPECT_TRUE(checkJsonValue(nested(1024), "data", 1024, -1).isEmpty());
    EXPECT_EQ(checkJsonValue(nested(1025), "data", 1024, -1).toStdString(),
        "\"data\" is nested deeper than 1024 levels");
    // A bare string has no container around it and counts as depth 0, so it passes even where no
    // nesting is allowed.
    EXPECT_TRUE(checkJsonValue(QJsonValue(QStringLiteral("x")), "data", 0, -1).isEmpty());
    // As deep as a caller can build it; serialising it would overflow the stack.
    EXPECT_FALSE(checkJsonValue(nested(50000), "data", 1024, -1).isEmpty());
}

TEST(JsonChecks, SizeIsALowerBoundOfTheCompactText)
{
    // {"q":"xxxxxxxxxx"} is 18 bytes.
    const QJsonObject small { { QStringLiteral("q"), QString(10, QLatin1Char('x')) } };
    // The size limit is inclusive as well: 18 bytes fit into 18, and with 17 the refusal names the
    // limit that was exceeded.
    EXPECT_TRUE(checkJsonValue(small, "data", 1024, 18).isEmpty());
    EXPECT_TRUE(checkJsonValue(small, "data", 1024, 17).contains(QLatin1String("17 bytes")));
    const QJsonArray many(
        QJsonArray { 1, true, QJsonValue(), QStringLiteral("ab"), QJsonObject() });
    // [1,true,null,"ab",{}] is 21 bytes.
    EXPECT_TRUE(checkJsonValue(many, "data", 1024, 21).isEmpty());
    // The elements take 1 + 4 + 4 + 4 + 2 = 15 bytes, four commas and two brackets add 6; a count
    // that forgot the separators would let this pass with 20.
    EXPECT_FALSE(checkJsonValue(many, "data", 1024, 20).isEmpty());
}
