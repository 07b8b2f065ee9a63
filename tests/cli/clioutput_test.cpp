// What zoai-chat writes and reads: the answer's text as it streams, JSON results, the log on
// stderr only when asked, a reader that leaves, input from stdin or a file, help and version.
#include "clisupport.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>

using zoai::test::CliOutcome;
using zoai::test::CliProfile;
using zoai::test::runCli;

namespace {

// Passed as --params, this moves a request from the long connection, which a run without it uses,
// to HTTP.
const QString kHttp
    = QStringLiteral(R"({"use_http": true, "api_method": "post", "api_path": "/api/v1/chat"})");

// Turns output into one object per non-empty line. The text "{...}\n{...}\n" splits into three
// parts, the last one empty and skipped, so two objects come back. A line that fails to parse is
// reported without ending the test, and still adds an empty object, so a caller's count of the
// lines stays right.
QList<QJsonObject> jsonLines(const QByteArray& out)
{
    QList<QJsonObject> lines;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error {};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << line.constData();
        lines << doc.object();
    }
    return lines;
}

// The same request runs twice, first with --json to learn the pieces and then as text to compare
// with their sum. This holds only while the service answers equal requests with equal content.
TEST(CliOutput, StreamedTextGetsNoLineEndPerPieceAndOneAtTheEnd)
{
    const CliProfile profile;
    const QStringList stream { QStringLiteral("--params"), kHttp, QStringLiteral("--data"),
        QStringLiteral(R"({"question": "pieces", "stream": true, "sections": 4})") };
    const CliOutcome json
        = runCli(QStringList { QStringLiteral("--json") } + stream, profile.path());
    ASSERT_EQ(json.code, 0) << json.err.constData();
    QByteArray pieces;
    // A member that is absent anywhere along this chain reads as an empty string, not as a
    // failure, hence the check below that something was collected at all.
    for (const QJsonObject& line : jsonLines(json.out))
        pieces += line.value(QStringLiteral("result"))
                      .toObject()
                      .value(QStringLiteral("data"))
                      .toObject()
                      .value(QStringLiteral("content"))
                      .toString()
                      .toUtf8();
    ASSERT_FALSE(pieces.isEmpty());

    const CliOutcome text = runCli(stream, profile.path());
    ASSERT_EQ(text.code, 0) << text.err.constData();
    // Equality covers both halves of the rule: a line end after any single piece, or a second one
    // at the end, would make the outputs differ.
    EXPECT_EQ(text.out, pieces + '\n');

    const CliOutcome push = runCli({ QStringLiteral("over the long connection") }, profile.path());
    ASSERT_EQ(push.code, 0) << push.err.constData();
    EXPECT_TRUE(push.out.startsWith("You asked: over the long connection"));
    // One line end in the whole output, and the output ends with it: together the two checks leave
    // no room for a break between sections.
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
    // Has to stop the test on a wrong count, since the lines are indexed from here on and the last
    // one is expected at index 2.
    ASSERT_EQ(lines.size(), 3);
    const QString id = lines[0].value(QStringLiteral("request_id")).toString();
    EXPECT_FALSE(id.isEmpty());
    for (int i = 0; i < lines.size(); ++i) {
        // QJsonObject::keys() returns the names sorted, so the expected list is alphabetical.
        // Comparing the whole list also catches a member that was added.
        EXPECT_EQ(lines[i].keys(),
            QStringList({ QStringLiteral("finished"), QStringLiteral("request_id"),
                QStringLiteral("result") }));
        EXPECT_EQ(lines[i].value(QStringLiteral("request_id")).toString(), id);
        // With three sections the flag reads false, false, true.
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
    // The failure is told twice, as a JSON object on stdout and as a readable line on stderr, and
    // the exit status is 1 as well. The checks below look at all of these.
    EXPECT_EQ(error.code, 1);
    const QList<QJsonObject> errorLines = jsonLines(error.out);
    ASSERT_EQ(errorLines.size(), 1);
    EXPECT_TRUE(errorLines[0].value(QStringLiteral("finished")).toBool());
    EXPECT_EQ(
        errorLines[0].value(QStringLiteral("request_id")).toString(), QStringLiteral("mine-1"));
    EXPECT_EQ(errorLines[0]
                  .value(QStringLiteral("result"))
                  .toObject()
                  .value(QStringLiteral("data"))
                  .toObject()
                  .value(QStringLiteral("code"))
                  .toInt(),
        40401);
    EXPECT_TRUE(error.err.contains("zoai-chat: error 40401: unknown action (request mine-1)"))
        << error.err.constData();
}

TEST(CliOutput, WithoutVerboseTheLogGoesOnlyToItsFileAndTheErrorLineIsLast)
{
    const CliProfile profile;
    // The start of the line that the module logs for each request, without the level and category
    // before it, because logTexts() cuts a line after its first ": ".
    const QString requestLine = QStringLiteral("ZoAiChatClient ZoAiChatClientImpl::request ");
    const CliOutcome plain = runCli({ QStringLiteral("q") }, profile.path());
    ASSERT_EQ(plain.code, 0) << plain.err.constData();
    EXPECT_EQ(plain.err.toStdString(), "") << "no log lines and no progress off a terminal";
    // The log file keeps the level of the profile.
    bool logged = false;
    // Looks through every line because the request's line need not be the first in the log.
    for (const QString& text : profile.logTexts())
        logged = logged || text.startsWith(requestLine);
    EXPECT_TRUE(logged);

    // An error: its line alone, though the module warns about the answer, in its file.
    for (const char* quiet : { "", "-q" }) {
        SCOPED_TRACE(quiet);
        // A profile of its own for each pass gives it a log file of its own, so the warning found
        // below comes from this run and not from the one before.
        const CliProfile failing;
        QStringList arguments { QStringLiteral("--action"), QStringLiteral("nosuch"),
            QStringLiteral("--params"), QStringLiteral(R"({"request_id": "e-1"})"),
            QStringLiteral("q") };
        if (*quiet)
            arguments.prepend(QLatin1String(quiet));
        const CliOutcome error = runCli(arguments, failing.path());
        EXPECT_EQ(error.code, 1);
        // Compares all of stderr, so a log line before or after the error line fails the test too.
        EXPECT_EQ(
            error.err.toStdString(), "zoai-chat: error 40401: unknown action (request e-1)\n");
        bool warned = false;
        for (const QString& text : failing.logTexts())
            warned = warned
                || text.startsWith(QStringLiteral(
                    "ZoAiChatClient ZoAiChatClientImpl::onAgentMessage error request_id: [e-1]"));
        EXPECT_TRUE(warned) << "the module's warning stays in the log file";
    }

    const CliOutcome verbose
        = runCli({ QStringLiteral("-v"), QStringLiteral("q") }, profile.path());
    ASSERT_EQ(verbose.code, 0) << verbose.err.constData();
    // On stderr the same text stands behind its level and category, which is why they are put in
    // front of the prefix used for the file.
    EXPECT_TRUE(verbose.err.contains(" info zoai.engine: " + requestLine.toUtf8()))
        << verbose.err.constData();
}

TEST(CliOutput, AReaderThatLeavesEndsTheProgramWithItsOwnStatus)
{
    const CliProfile profile;
    // Many sections, a little apart: the reader has gone long before the last one.
    const CliOutcome outcome = zoai::test::runCliIntoAReaderThatLeaves(
        { QStringLiteral("--data"),
            QStringLiteral(R"({"question": "a long answer", "sections": 200, "delay_ms": 20})") },
        profile.path(), 10);
    // The reader takes up to 4096 bytes at a time and stops once it has at least 10, so more than
    // 10 may have been kept.
    EXPECT_GE(outcome.out.size(), 10);
    // 141 is 128 + 13, the status a shell reports for a death by SIGPIPE. The helper gives -1 for
    // a child that a signal killed, so the program has to exit with this number by itself.
    EXPECT_EQ(outcome.code, 141) << outcome.err.constData();
    EXPECT_EQ(outcome.err.toStdString(), "") << "a reader that leaves is not an error to report";
}

// --data @FILE is read as the options are (cli_parts_test).
TEST(CliOutput, TheQuestionOrTheDataComeFromStandardInput)
{
    const CliProfile profile;
    struct Row
    {
        QStringList arguments;
        QByteArray input;
        QByteArray answer;
    };
    // Each expected answer ends in a space, which shows where the question stopped: "a
    // question\nover two lines\n" loses its last line end but keeps the inner one. Without that
    // space a question with something left at its end would pass as well.
    const Row rows[] = {
        { {}, "a question\nover two lines\n", "You asked: a question\nover two lines " },
        { { QStringLiteral("--data"), QStringLiteral("-") }, R"({"question": "data from stdin"})",
            "You asked: data from stdin " },
        { { QStringLiteral("--data"), QStringLiteral("@-") }, R"({"question": "as curl has it"})",
            "You asked: as curl has it " },
        // A question on the command line wins: the input is not read.
        { { QStringLiteral("argument") }, "not this\n", "You asked: argument " },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(qPrintable(row.arguments.join(QLatin1Char(' '))));
        const CliOutcome outcome = runCli(row.arguments, profile.path(), row.input);
        ASSERT_EQ(outcome.code, 0) << outcome.err.constData();
        EXPECT_TRUE(outcome.out.startsWith(row.answer)) << outcome.out.constData();
    }
    // Once its line end is dropped this input is empty, and an empty question is refused with
    // status 2 before anything is printed as an answer.
    const CliOutcome empty = runCli({}, profile.path(), "\n");
    EXPECT_EQ(empty.code, 2);
    EXPECT_TRUE(empty.err.contains("nothing to ask")) << empty.err.constData();
}

TEST(CliOutput, AVeryLongLineOfTheConversationIsReadWhole)
{
    const CliProfile profile;
    // 3 MiB, or 3145728 bytes, far more than one read of a pipe delivers, so the line has to be
    // put together from many reads.
    const QByteArray longQuestion(3 * 1024 * 1024, 'x');
    // The echo action sends the question back in its data, which lets the test compare what was
    // read byte for byte. The first line ends in "\r\n" and the second in "\n", and neither ending
    // may show up in a question.
    const CliOutcome outcome
        = runCli({ QStringLiteral("-i"), QStringLiteral("--action"), QStringLiteral("echo") },
            profile.path(), longQuestion + "\r\nsecond\n");
    ASSERT_EQ(outcome.code, 0) << outcome.err.constData();
    const QList<QJsonObject> lines = jsonLines(outcome.out);
    // Two lines of input give two objects; a long line cut into parts would be asked as several
    // questions and give more.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].value(QStringLiteral("question")).toString().toLatin1(), longQuestion);
    EXPECT_EQ(lines[1].value(QStringLiteral("question")).toString(), QStringLiteral("second"));
}

TEST(CliOutput, HelpNamesEveryExitStatusAndVersionNamesTheRelease)
{
    // A null profile path means childEnvironment() sets no profile variable: help and version have
    // to work without one.
    const CliOutcome help = runCli({ QStringLiteral("--help") }, QString());
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains("Exit status:"));
    // The line end and two spaces before a number, and the space after it, tie the match to an
    // entry of the list. "\n  1 " is thus not found in "\n  130 ", which a bare "1" would be.
    for (const char* status :
        { "\n  0 ", "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  5 ", "\n  130 ", "\n  141 " })
        EXPECT_TRUE(help.out.contains(status)) << status;
    for (const char* option : { "--interactive", "--json", "--verbose", "--quiet", "--version",
             "--wait-ms", "--reasoning", "@FILE", "ZOAI_LOG_LEVEL", "ZOAI_CHAT_HISTORY" })
        EXPECT_TRUE(help.out.contains(option)) << option;

    const CliOutcome version = runCli({ QStringLiteral("--version") }, QString());
    EXPECT_EQ(version.code, 0);
    // The release is a string literal given to the build and joined to the name by the compiler.
    // Only the start is compared, so more text may follow it.
    EXPECT_TRUE(version.out.startsWith("zoai-chat " ZOAI_VERSION_FOR_TESTS))
        << version.out.constData();
}

} // namespace
