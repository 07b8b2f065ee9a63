// zoai-chat and a model that thinks aloud: the reference service with a scripted model behind it
// sends the model's reasoning in sections of their own ("reasoning", no "content"); the answer's
// output holds the answer alone, whatever the road, and the reasoning is shown apart from it.
#include "clisupport.h"
#include "scriptedupstream.h"
#include "zorefserver.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using upstreamtest::ScriptedUpstream;
using upstreamtest::UpstreamScript;
using upstreamtest::UpstreamStep;
using zoai::test::CliOnTerminal;
using zoai::test::CliOutcome;
using zoai::test::CliProfile;
using zoai::test::runCli;

namespace {

const QString kHttp
    = QStringLiteral(R"({"use_http": true, "api_method": "post", "api_path": "/api/v1/chat"})");
const std::string kThought1 = "Five minus three ";
const std::string kThought2 = "is two.";
const std::string kAnswer = "Two apples are left.";

/// Two pieces of reasoning, thinkMs apart, and then the answer in two pieces.
UpstreamScript thinkThenAnswer(int thinkMs = 20)
{
    UpstreamScript script;
    for (const std::string& thought : { kThought1, kThought2 })
        script.then(UpstreamStep::Delta, R"({"reasoning_content":")" + thought + "\"}", thinkMs);
    script.then(UpstreamStep::Text, kAnswer.substr(0, 10), 20)
        .then(UpstreamStep::Text, kAnswer.substr(10), 20)
        .then(UpstreamStep::Finish, "stop");
    return script;
}

class CliReasoning : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        model = std::make_unique<ScriptedUpstream>();
        zoai::refservice::ZoRefServiceConfig config = zoai::test::cliServiceConfig();
        config.upstream.url = model->baseUrl();
        config.upstream.mergeMs = 0; // each piece of the script is a section of its own
        service = std::make_unique<zoai::refservice::ZoRefServer>(config);
        std::string error;
        ASSERT_TRUE(service->start(error)) << error;
    }
    static void TearDownTestSuite()
    {
        service->stop();
        service.reset();
        model.reset();
    }

    static inline std::unique_ptr<ScriptedUpstream> model;
    static inline std::unique_ptr<zoai::refservice::ZoRefServer> service;
    const CliProfile profile { zoai::test::servedBy(*service) };
};

TEST_F(CliReasoning, OffATerminalStdoutHoldsTheAnswerAloneAndAskedForTheReasoningGoesToStderr)
{
    struct Road
    {
        const char* name;
        QStringList arguments;
    };
    const Road roads[] = {
        { "longconn", { QStringLiteral("How many apples are left?") } },
        { "https stream",
            { QStringLiteral("--params"), kHttp, QStringLiteral("--data"),
                QStringLiteral(R"({"question": "How many?", "stream": true})") } },
        // One JSON unit: the whole reasoning next to the whole answer.
        { "https unit",
            { QStringLiteral("--params"), kHttp, QStringLiteral("--data"),
                QStringLiteral(R"({"question": "How many?"})") } },
    };
    for (const Road& road : roads) {
        for (const bool reasoning : { false, true }) {
            SCOPED_TRACE(std::string(road.name) + (reasoning ? " --reasoning" : ""));
            model->expect(thinkThenAnswer());
            QStringList arguments = road.arguments;
            if (reasoning)
                arguments.prepend(QStringLiteral("--reasoning"));
            const CliOutcome outcome = runCli(arguments, profile.path());
            ASSERT_EQ(outcome.code, 0) << outcome.err.constData();
            EXPECT_EQ(outcome.out.toStdString(), kAnswer + '\n');
            EXPECT_EQ(outcome.err.toStdString(), reasoning ? kThought1 + kThought2 + '\n' : "");
        }
    }
}

// The long connection waits 5 s for a request's first section, and each later section sets the
// wait anew: a model whose first thought comes within it is not cut off, however long it thinks.
TEST_F(CliReasoning, AModelThinkingLongerThanTheFirstSectionsWaitIsStillAnswered)
{
    model->expect(thinkThenAnswer(3500));
    const CliOutcome outcome
        = runCli({ QStringLiteral("--reasoning"), QStringLiteral("How many?") }, profile.path());
    ASSERT_EQ(outcome.code, 0) << outcome.err.constData();
    EXPECT_EQ(outcome.out.toStdString(), kAnswer + '\n');
    EXPECT_EQ(outcome.err.toStdString(), kThought1 + kThought2 + '\n');
}

TEST_F(CliReasoning, OnATerminalTheReasoningIsShownApartFromTheAnswer)
{
    const std::string dim = "\033[2m";
    const std::string undim = "\033[22m";
    struct Row
    {
        const char* name;
        QMap<QString, QString> env;
        std::string shown; ///< what a turn shows before its answer
    };
    const Row rows[] = {
        { "xterm: dimmed", {}, dim + kThought1 + undim + dim + kThought2 + undim + "\r\n" },
        { "NO_COLOR: one line", { { QStringLiteral("NO_COLOR"), QStringLiteral("1") } },
            "thinking\xe2\x80\xa6\r\n" },
        { "TERM=dumb: one line", { { QStringLiteral("TERM"), QStringLiteral("dumb") } },
            "thinking\xe2\x80\xa6\r\n" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CliOnTerminal cli({ QStringLiteral("-i") }, profile.path(), row.env);
        if (!cli.started())
            GTEST_SKIP() << "no pseudo-terminal here";
        ASSERT_TRUE(cli.waitFor("> ")) << cli.all().constData();
        // Two turns: each answer shows its own reasoning.
        for (const char* question : { "How many?\r", "Again?\r" }) {
            model->expect(thinkThenAnswer());
            cli.mark();
            const int from = cli.all().size();
            cli.type(question);
            const QByteArray answerLine = QByteArray::fromStdString(kAnswer + "\r\n");
            ASSERT_TRUE(cli.waitFor(answerLine)) << cli.all().constData();
            const int end = cli.all().indexOf(answerLine, from) + answerLine.size();
            const QByteArray turn = cli.all().mid(from, end - from);
            // The progress line is wiped as the first result comes; then the reasoning, and
            // the answer on a line of its own.
            const int shownAt = turn.lastIndexOf("\033[K") + 3;
            EXPECT_EQ(turn.mid(shownAt).toStdString(), row.shown + kAnswer + "\r\n")
                << turn.toStdString();
            ASSERT_TRUE(cli.waitFor("> ")) << cli.all().constData();
        }
        cli.type("\x04");
        EXPECT_EQ(cli.waitForExit(), 0) << cli.all().constData();
    }
}

} // namespace
