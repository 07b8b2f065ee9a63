// What zoai-chat writes: the answer's text as it streams, JSON results, the log on stderr, help
// and version.
#include "clisupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>

using zoai::test::CliOutcome;
using zoai::test::CliProfile;
using zoai::test::runCli;

namespace {

// Given with --params, this sends the request over HTTP; the runs without it use the long
// connection.
const QString kHttp
    = QStringLiteral(R"({"use_http": true, "api_method": "post", "api_path": "/api/v1/chat"})");

// Parses one object per line, so an object spread over several lines fails here. The output
// "{...}\n{...}\n" splits into three parts; the empty last one is skipped and two objects come
// back. A line that does not parse is reported and still adds an empty object, which keeps the
// count equal to the number of lines.
QList<QJsonObject> jsonLines(const QByteArray& out)
{
    QList<QJsonObject> lines;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function with a
        // result does not allow.
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.constData();
        lines << doc.object();
    }
    return lines;
}

TEST(CliOutput, StreamedTextGetsNoLineEndPerPieceAndOneAtTheEnd)
{
    const CliProfile profile;
    const QStringList stream { QStringLiteral("--params"), kHttp, QStringLiteral("--data"),
        QStringLiteral(R"({"question": "pieces", "stream": true, "sections": 4})") };
    // The same request runs twice, first as JSON to learn the pieces, then as text. The comparison
    // relies on the service giving the same answer to both.
    const CliOutcome json
        = runCli(QStringList { QStringLiteral("--json") } + stream, profile.path());
    ASSERT_EQ(json.code, 0) << json.err.constData();
    QByteArray pieces;
    for (const QJsonObject& line : jsonLines(json.out))
        pieces += line.value(QStringLiteral("result"))
                      .toObject()
                      .value(QStringLiteral("data"))
                      .toObject()
                      .value(QStringLiteral("content"))
                      .toString()
                      .toUtf8();
    // Without this, an empty answer would pass the comparison below with a lone line end.
    ASSERT_FALSE(pieces.isEmpty());

    const CliOutcome text = runCli(stream, profile.path());
    ASSERT_EQ(text.code, 0) << text.err.constData();
    // Equality of the whole output covers both halves of the rule: the pieces "ab" and "cd" must
    // come out as "abcd\n", not as "ab\ncd\n" and not as "abcd".
    EXPECT_EQ(text.out, pieces + '\n');

    const CliOutcome push = runCli({ QStringLiteral("over the long connection") }, profile.path());
    ASSERT_EQ(push.code, 0) << push.err.constData();
    EXPECT_TRUE(push.out.startsWith("You asked: over the long connection"));
    // Together with endsWith() this proves that the single line end stands last, so none separates
    // the sections of the pushed answer.
    EXPECT_EQ(push.out.count('\n'), 1);
    EXPECT_TRUE(push.out.endsWith('\n'));
}

TEST(CliOutput, JsonIsOneObjectPerResult)
{
    const CliProfile profile;
    const CliOutcome answer = runCli({ QStringLiteral("--json"), QStringLiteral("--data"),
                                         QStringLiteral(R"({"question": "q", "sections": 3})") },
        profile.path());
    ASSERT_EQ(answer.code, 0) << answer.err.constData();
    const QList<QJsonObject> lines = jsonLines(answer.out);
    // Three sections were asked for, one result each. The check is fatal because the lines are
    // indexed below.
    ASSERT_EQ(lines.size(), 3);
    const QString id = lines[0].value(QStringLiteral("request_id")).toString();
    EXPECT_FALSE(id.isEmpty());
    for (int i = 0; i < lines.size(); ++i) {
        // keys() returns the names in sorted order, hence the order of this list. Comparing the
        // full list also refuses any additional field.
        EXPECT_EQ(lines[i].keys(),
            QStringList({ QStringLiteral("finished"), QStringLiteral("request_id"),
                QStringLiteral("result") }));
        EXPECT_EQ(lines[i].value(QStringLiteral("request_id")).toString(), id);
        // Only the last of the three, index 2, may be marked as finished.
        EXPECT_EQ(lines[i].value(QStringLiteral("finished")).toBool(), i == 2);
        EXPECT_TRUE(lines[i]
                        .value(QStringLiteral("result"))
                        .toObject()
                        .value(QStringLiteral("data"))
                        .toObject()
                        .value(QStringLiteral("content"))
                        .isString());
    }

    // An error is a result too; the caller's own request id names it everywhere.
    const CliOutcome error
        = runCli({ QStringLiteral("--json"), QStringLiteral("--action"), QStringLiteral("nosuch"),
                     QStringLiteral("--params"), QStringLiteral(R"({"request_id": "mine-1"})"),
                     QStringLiteral("q") },
            profile.path());
    EXPECT_EQ(error.code, 1);
    const QList<QJsonObject> errorLines = jsonLines(error.out);
    ASSERT_EQ(errorLines.size(), 1);
    EXPECT_TRUE(errorLines[0].value(QStringLiteral("finished")).toBool());
    EXPECT_EQ(
        errorLines[0].value(QStringLiteral("request_id")).toString(), QStringLiteral("mine-1"));
    // A missing step on this path yields an empty object and finally 0, so an absent code fails
    // the comparison instead of crashing.
    EXPECT_EQ(errorLines[0]
                  .value(QStringLiteral("result"))
                  .toObject()
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("code"))
                  .toInt(),
        40401);
    // With --json the error goes to both streams: as an object on stdout and as this line on
    // stderr.
    EXPECT_TRUE(error.err.contains("zoai-chat: error 40401: unknown action (request mine-1)"))
        << error.err.constData();
}

TEST(CliOutput, StderrCarriesWarningsOnlyUnlessAskedAndNoProgressOffATerminal)
{
    const CliProfile profile;
    const QString requestLine = QStringLiteral("ZoAiChatClient ZoAiChatClientImpl::request ");
    const CliOutcome plain = runCli({ QStringLiteral("q") }, profile.path());
    ASSERT_EQ(plain.code, 0) << plain.err.constData();
    // The spaces match the level field of a log line, so the word inside a longer one does not
    // count.
    EXPECT_FALSE(plain.err.contains(" info ")) << plain.err.constData();
    // The terminal tests wait for this same word; here stderr is a pipe, so it must be absent.
    EXPECT_FALSE(plain.err.contains("waiting")) << plain.err.constData();
    // The log file keeps the level of the profile.
    bool logged = false;
    // Read before the verbose run, which uses the same profile and could write the same line to
    // the same log file.
    for (const QString& text : profile.logTexts())
        logged = logged || text.startsWith(requestLine);
    EXPECT_TRUE(logged);

    const CliOutcome verbose
        = runCli({ QStringLiteral("-v"), QStringLiteral("q") }, profile.path());
    ASSERT_EQ(verbose.code, 0) << verbose.err.constData();
    EXPECT_TRUE(verbose.err.contains(" info zoai.engine: " + requestLine.toUtf8()))
        << verbose.err.constData();

    // Quiet: the error line and nothing else, not even the engine's warning about the answer.
    const CliOutcome quiet = runCli({ QStringLiteral("-q"), QStringLiteral("--action"),
                                        QStringLiteral("nosuch"), QStringLiteral("q") },
        profile.path());
    EXPECT_EQ(quiet.code, 1);
    // One line end plus the expected start means that the error line is all there is.
    EXPECT_EQ(quiet.err.count('\n'), 1) << quiet.err.constData();
    EXPECT_TRUE(quiet.err.startsWith("zoai-chat: error 40401: ")) << quiet.err.constData();
}

TEST(CliOutput, HelpNamesEveryExitStatusAndVersionNamesTheRelease)
{
    // With an empty profile path childEnvironment() sets no ZOAI_HOST_PROFILE, so help and version
    // are asked for without a profile from the test.
    const CliOutcome help = runCli({ QStringLiteral("--help") }, QString());
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("Exit status:"));
    // The line end and two spaces in front tie each number to the start of a line, and the space
    // behind it keeps "1" from being satisfied by "130".
    for (const char* status :
        { "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  130 " })
        EXPECT_TRUE(help.out.contains(status)) << status;
    for (const char* option : { "--interactive", "--json", "--verbose", "--quiet", "--version",
             "--wait-ms", "ZOAI_LOG_LEVEL" })
        EXPECT_TRUE(help.out.contains(option)) << option;

    const CliOutcome version = runCli({ QStringLiteral("--version") }, QString());
    EXPECT_EQ(version.code, 0);
    // The two literals are joined by the compiler, so the macro has to be a string literal. Text
    // after the version is allowed.
    EXPECT_TRUE(version.out.startsWith("zoai-chat " ZOAI_VERSION_FOR_TESTS))
        << version.out.constData();
}

} // namespace
