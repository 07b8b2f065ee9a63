// zoai-chat's exit status, one row per case: a real process against the reference service, or
// against a profile it cannot use.
#include "clisupport.h"
#include "support/eventloop.h"
#include "zorefserver.h"

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

using zoai::test::CliOutcome;
using zoai::test::CliProfile;
using zoai::test::cliService;
using zoai::test::runCli;

namespace {

// Passed to --params by the rows that go over HTTP with valid settings. It has to stay above
// kRows, which copies it during static initialisation: within one source file, objects are
// initialised from top to bottom.
const QString kHttp
    = QStringLiteral(R"({"use_http": true, "api_method": "post", "api_path": "/api/v1/chat"})");

// A loopback port on which nothing listens.
QString closedPortUrl()
{
    QTcpServer probe;
    // Without a port argument the system picks a free one.
    probe.listen(QHostAddress::LocalHost);
    // Read while the server still listens, because serverPort() returns 0 after close().
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

// How the profile handed to the process differs from a working one. Missing and Folder swap the
// path, Unreadable strips the file's permissions, and the last three change one setting before the
// profile is made.
enum class Profile { Working, Missing, Folder, Unreadable, NoPushDomain, NoHttpSecret, ClosedPort };

// An aggregate filled by position in kRows, so the order of the fields matters. interrupt comes
// last with a default, which lets a row leave it out.
struct Row
{
    // Also the suffix of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    QStringList arguments;
    Profile profile;
    // The rows expect 0 for an answer, 1 for an error from the service, 2 for unusable arguments,
    // 3 for an unusable profile, 4 for a failed connection, 5 for a time-out and 130 for Ctrl-C
    // (128 + SIGINT, which is 2).
    int code;
    const char* stderrHas; ///< a text the error output holds
    bool interrupt = false; ///< Ctrl-C once the request has reached the service
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace.
// Otherwise a failure would show the row as raw bytes.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class CliExitCodes : public ::testing::TestWithParam<Row>
{
};

TEST_P(CliExitCodes, EachOutcomeHasItsOwnStatus)
{
    const Row& row = GetParam();
    // Permission bits do not stop root from reading, so the expected status 3 could not come
    // about.
    if (row.profile == Profile::Unreadable && ::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";

    QMap<QString, QString> changes;
    if (row.profile == Profile::NoPushDomain)
        changes.insert(QStringLiteral("domains/aichatserver"), QString());
    if (row.profile == Profile::NoHttpSecret)
        changes.insert(QStringLiteral("credentials/http_secret_key"), QString());
    if (row.profile == Profile::ClosedPort)
        changes.insert(QStringLiteral("domains/aiapichatserver"), closedPortUrl());
    // Takes the changes at construction, so the map has to be complete by here.
    const CliProfile profile(changes);
    // Serves both as the folder given in place of a file and as an empty place where no profile
    // exists. It is removed on destruction, so it must outlive the run.
    QTemporaryDir elsewhere;
    QString path = profile.path();
    if (row.profile == Profile::Missing)
        path = elsewhere.filePath(QStringLiteral("no-such-profile.ini"));
    if (row.profile == Profile::Folder)
        path = elsewhere.path();
    if (row.profile == Profile::Unreadable)
        QFile::setPermissions(path, {});

    // A baseline taken before the process starts, so that frames counted earlier do not end the
    // wait below: from 7, the wait ends at 8.
    const auto before = cliService().counters().dataFrames;
    // runCli() gets this with the process id to act on. ASSERT_TRUE leaves only the lambda, which
    // therefore must return void; after a failed wait no signal is sent, and the checks below
    // still run.
    const auto interrupt = [&](qint64 pid) {
        if (!row.interrupt)
            return;
        ASSERT_TRUE(zoai::test::waitFor(
            [&] { return cliService().counters().dataFrames > before; }, 60000));
        ::kill(static_cast<pid_t>(pid), SIGINT);
    };
    const CliOutcome outcome = runCli(row.arguments, path, {}, {}, interrupt);
    EXPECT_EQ(outcome.code, row.code) << outcome.err.constData();
    EXPECT_TRUE(outcome.err.contains(row.stderrHas)) << outcome.err.constData();
    if (row.interrupt) {
        // Left cleanly: the client was given back and the log written out.
        EXPECT_TRUE(profile.logTexts().contains(
            QStringLiteral("ZoAiChatClient ZoAiChatClientImpl::~ZoAiChatClientImpl ")));
    }
}

// Both rows for status 5 delay the answer by 5000 ms against a limit of 500 ms, one set by the
// request's timeout_ms and one by --wait-ms. The interrupted row has a 30000 ms delay and a 60000
// ms time-out, so the signal comes while the request is pending.
const Row kRows[] = {
    { "AnswerOverTheLongConnection", { QStringLiteral("what is new?") }, Profile::Working, 0, "" },
    { "AnswerOverHttp",
        { QStringLiteral("--params"), kHttp, QStringLiteral("--data"),
            QStringLiteral(R"({"question": "q", "stream": true})") },
        Profile::Working, 0, "" },
    { "ServiceAnswersWithAnError",
        { QStringLiteral("--action"), QStringLiteral("nosuch"), QStringLiteral("q") },
        Profile::Working, 1, "zoai-chat: error 40401: unknown action (request " },
    { "ServiceAnswersWithAnHttpError",
        { QStringLiteral("--params"), kHttp, QStringLiteral("--data"),
            QStringLiteral(R"({"question": "q", "http_status": 503})") },
        Profile::Working, 1, "error 503: injected error" },
    { "WaitIsNotANumber",
        { QStringLiteral("--wait-ms"), QStringLiteral("abc"), QStringLiteral("q") },
        Profile::Working, 2, "--wait-ms" },
    { "WaitIsNegative", { QStringLiteral("--wait-ms"), QStringLiteral("-5"), QStringLiteral("q") },
        Profile::Working, 2, "--wait-ms" },
    { "UnknownOption", { QStringLiteral("--bogus"), QStringLiteral("q") }, Profile::Working, 2,
        "bogus" },
    { "ParamsAreNotJson",
        { QStringLiteral("--params"), QStringLiteral("{nope"), QStringLiteral("q") },
        Profile::Working, 2, "not JSON" },
    { "DataIsANumber", { QStringLiteral("--data"), QStringLiteral("42") }, Profile::Working, 2,
        "--data must be a JSON object or an array, not a number" },
    { "DataFileMissing", { QStringLiteral("--data"), QStringLiteral("@/no/such/file.json") },
        Profile::Working, 2, "cannot read /no/such/file.json" },
    { "ParamsAreNoObject",
        { QStringLiteral("--params"), QStringLiteral("[1]"), QStringLiteral("q") },
        Profile::Working, 2, "JSON object" },
    { "NothingToAsk", {}, Profile::Working, 2, "nothing to ask" },
    { "VerboseAndQuiet", { QStringLiteral("-v"), QStringLiteral("-q"), QStringLiteral("q") },
        Profile::Working, 2, "exclude" },
    { "InvalidHttpMethod",
        { QStringLiteral("--params"),
            QStringLiteral(R"({"use_http": true, "api_method": "put", "api_path": "/x"})"),
            QStringLiteral("q") },
        Profile::Working, 2, "error 60005: use HTTP but method or path is invalid" },
    { "ProfileMissing", { QStringLiteral("q") }, Profile::Missing, 3, "does not exist" },
    { "ProfileIsAFolder", { QStringLiteral("q") }, Profile::Folder, 3, "is a folder" },
    { "ProfileUnreadable", { QStringLiteral("q") }, Profile::Unreadable, 3, "cannot be read" },
    { "ProfileLacksThePushDomain", { QStringLiteral("q") }, Profile::NoPushDomain, 3,
        "lacks [domains] aichatserver" },
    { "ProfileLacksTheHttpSecret", { QStringLiteral("--params"), kHttp, QStringLiteral("q") },
        Profile::NoHttpSecret, 3, "lacks [credentials] http_secret_key" },
    { "NothingListensForHttp", { QStringLiteral("--params"), kHttp, QStringLiteral("q") },
        Profile::ClosedPort, 4, "zoai-chat: error 60006: " },
    { "ServiceSlowerThanTheRequestsTimeOut",
        { QStringLiteral("--params"), QStringLiteral(R"({"timeout_ms": 500})"),
            QStringLiteral("--data"), QStringLiteral(R"({"question": "q", "delay_ms": 5000})") },
        Profile::Working, 5, "error 500: wait response timeout" },
    { "ServiceSlowerThanWaitMs",
        { QStringLiteral("--wait-ms"), QStringLiteral("500"), QStringLiteral("--data"),
            QStringLiteral(R"({"question": "q", "delay_ms": 5000})") },
        Profile::Working, 5, "no final result within 500 ms" },
    { "InterruptedWhileWaiting",
        { QStringLiteral("--params"), QStringLiteral(R"({"timeout_ms": 60000})"),
            QStringLiteral("--data"), QStringLiteral(R"({"question": "q", "delay_ms": 30000})") },
        Profile::Working, 130, "zoai-chat: interrupted (request ", true },
};

// Names each test after its row, as in Cli/CliExitCodes.EachOutcomeHasItsOwnStatus/UnknownOption,
// so that a filter can pick one. The default suffix is the index, which would shift when a row is
// inserted.
INSTANTIATE_TEST_SUITE_P(Cli, CliExitCodes, ::testing::ValuesIn(kRows),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

} // namespace
