// zoai-chat --interactive through a pipe and on a terminal, and Ctrl-C on a terminal.
#include "clisupport.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>

using zoai::test::CliOnTerminal;
using zoai::test::CliOutcome;
using zoai::test::CliProfile;
using zoai::test::runCli;

namespace {

// The echo action answers with the request's data, so the output shows what each turn sent.
TEST(CliInteractive, APipedConversationKeepsItsChatSessionAcrossTurns)
{
    // One profile serves both rows: a row changes the arguments alone, so a difference between
    // them comes from --data.
    const CliProfile profile;
    struct Row
    {
        const char* name;
        QStringList extra;
        const char* session; ///< the id every turn must carry; null: any, but one
    };
    const Row rows[] = {
        { "made by the client", {}, nullptr },
        { "given with --data",
            { QStringLiteral("--data"), QStringLiteral(R"({"chat_sess_id": "given-1"})") },
            "given-1" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The input holds three lines, the middle one empty. Two answers are expected below, so an
        // empty line must not start a turn. runCli() closes stdin after the last line, and that
        // end of input has to finish the conversation with status 0.
        const CliOutcome outcome = runCli(
            QStringList { QStringLiteral("-i"), QStringLiteral("--action"), QStringLiteral("echo") }
                + row.extra,
            profile.path(), "first\n\nsecond\n");
        ASSERT_EQ(outcome.code, 0) << outcome.err.constData();
        const QList<QByteArray> lines = outcome.out.trimmed().split('\n');
        ASSERT_EQ(lines.size(), 2) << outcome.out.constData();
        const QJsonObject first = QJsonDocument::fromJson(lines[0]).object();
        const QJsonObject second = QJsonDocument::fromJson(lines[1]).object();
        EXPECT_EQ(first.value(QStringLiteral("question")).toString(), QStringLiteral("first"));
        EXPECT_EQ(second.value(QStringLiteral("question")).toString(), QStringLiteral("second"));
        // The first turn's id is the measure for the second. With no id given it only has to be
        // non-empty and stay the same; in the other row it must also be "given-1".
        const QString session = first.value(QStringLiteral("chat_sess_id")).toString();
        EXPECT_FALSE(session.isEmpty());
        EXPECT_EQ(second.value(QStringLiteral("chat_sess_id")).toString(), session);
        if (row.session) {
            EXPECT_EQ(session, QLatin1String(row.session));
        }
    }
}

TEST(CliInteractive, OnATerminalCtrlCStopsTheAnswerAndCtrlDLeaves)
{
    const CliProfile profile;
    // Three sections, three seconds apart: the first one, then Ctrl-C well before the others.
    CliOnTerminal cli({ QStringLiteral("-i"), QStringLiteral("--data"),
                          QStringLiteral(R"({"delay_ms": 3000, "sections": 3})") },
        profile.path());
    // started() is false when forkpty() failed. GTEST_SKIP() leaves the test at once, so nothing
    // below runs without a terminal.
    if (!cli.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(cli.waitFor("> ")) << cli.all().constData();
    cli.mark();
    cli.type("slow question\n");
    ASSERT_TRUE(cli.waitFor("waiting")) << cli.all().constData(); // the progress on a terminal
    ASSERT_TRUE(cli.waitFor("You asked: slow question")) << cli.all().constData();
    // Moves the search start past the text read so far, so the "> " awaited after Ctrl-C cannot be
    // the prompt that was there before the question.
    cli.mark();
    cli.type("\x03");
    ASSERT_TRUE(cli.waitFor("stopped (request ")) << cli.all().constData();
    ASSERT_TRUE(cli.waitFor("> ")) << cli.all().constData(); // still there, asking again
    cli.mark();
    // Ctrl-D typed at the fresh prompt is end of input on a terminal, the counterpart of the
    // closed pipe in the piped test.
    cli.type("\x04");
    EXPECT_EQ(cli.waitForExit(), 0) << cli.all().constData();
    // Searches everything since the start, not just since the last mark. waitForExit() has read
    // the output up to the end by then, so a later section printed after the stop would be found
    // too.
    EXPECT_FALSE(cli.all().contains("Backwards it reads")) << cli.all().constData();
}

TEST(CliInteractive, OnATerminalCtrlCEndsAOneShotRequestWith130)
{
    const CliProfile profile;
    // The answer is held back for 30 s and the request may take 60 s, so neither an answer nor the
    // time-out should end it before Ctrl-C does.
    CliOnTerminal cli(
        { QStringLiteral("--params"), QStringLiteral(R"({"timeout_ms": 60000})"),
            QStringLiteral("--data"), QStringLiteral(R"({"question": "q", "delay_ms": 30000})") },
        profile.path());
    if (!cli.started())
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(cli.waitFor("waiting")) << cli.all().constData();
    cli.type("\x03");
    // 130 is 128 + 2, the number of SIGINT. waitForExit() reports the same 130 for a process
    // killed by that signal, so the two checks below are needed to show that the program ended by
    // itself, with its message and its clean-up.
    EXPECT_EQ(cli.waitForExit(), 130) << cli.all().constData();
    EXPECT_TRUE(cli.all().contains("zoai-chat: interrupted (request ")) << cli.all().constData();
    // The list's contains() compares whole texts, so the space at the end of this one has to be
    // there.
    EXPECT_TRUE(profile.logTexts().contains(
        QStringLiteral("ZoAiChatClient ZoAiChatClientImpl::~ZoAiChatClientImpl ")));
}

} // namespace
