/*
 * Runs the real command-line program for the tests against a reference service living in the test
 * process. A global test environment starts that service before any test, and each profile then
 * writes an ini file pointing the program at it with matching credentials. The program can be run
 * in three ways: through pipes to its end, into a pipe whose reader leaves early, or on a
 * pseudo-terminal where a test types and waits for text. All three build the child's environment
 * in the same function, so settings of the developer's shell that would change the log do not
 * reach the child.
 */
#include "clisupport.h"

#include "zorefserver.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryFile>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zoai::test {

namespace {

// Both sides take their credentials from here: cliServiceConfig() tells the service what to
// expect, and workingProfile() tells the program what to send. Changing a value here keeps the two
// in step.
constexpr char kUser[] = "cli-user";
constexpr char kSession[] = "cli-session-not-for-logs";
constexpr char kTcpAccessId[] = "5a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr char kTcpSignKey[] = "0badc0de0badc0de0badc0de0badc0de";
constexpr char kHttpAccessId[] = "AKcli0123456789a";
constexpr char kHttpSecret[] = "cli-secret-0123456789abcdefghijk";
constexpr char kAesKey[] = "Y2unHVNuzYOwVAzrnZ7uJOIyNZZ8Eia6OJRxROQfG0b=";
constexpr char kAesIv[] = "cli-iv-012345678";

// Null outside the time between SetUp() and TearDown(). A profile or cliService() may thus be used
// inside a test, but not while static objects are being made.
zoai::refservice::ZoRefServer* server = nullptr;

// Started before the first test, stopped after the last.
class ServiceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        server = new zoai::refservice::ZoRefServer(cliServiceConfig());
        std::string error;
        // Ends SetUp() with the reason, such as a missing certificate, instead of leaving it to
        // the tests to fail one by one.
        ASSERT_TRUE(server->start(error)) << error;
    }
    void TearDown() override
    {
        if (server)
            server->stop();
        delete server;
        server = nullptr;
    }
};

// Registered while static objects are made, before main() runs the tests. GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment* const environment
    = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The settings of a run that succeeds, keyed as "section/name". The service's address is asked for
// at the time of the call, so the service has to be running.
QMap<QString, QString> workingProfile()
{
    QMap<QString, QString> keys = servedBy(cliService());
    keys.insert({
        { QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), QStringLiteral("true") },
        { QStringLiteral("account/user_id"), QLatin1String(kUser) },
        { QStringLiteral("account/session_id"), QLatin1String(kSession) },
        { QStringLiteral("credentials/tcp_access_id"), QLatin1String(kTcpAccessId) },
        { QStringLiteral("credentials/tcp_sign_key"), QLatin1String(kTcpSignKey) },
        { QStringLiteral("credentials/http_access_id"), QLatin1String(kHttpAccessId) },
        { QStringLiteral("credentials/http_secret_key"), QLatin1String(kHttpSecret) },
        { QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey) },
        { QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv) },
        { QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem") },
        { QStringLiteral("plugins/root"), QStringLiteral(ZOAI_PLUGIN_ROOT) },
        { QStringLiteral("log/file"), QStringLiteral("zoai.log") },
        { QStringLiteral("log/level"), QStringLiteral("info") },
        { QStringLiteral("telemetry/file"), QStringLiteral("telemetry.jsonl") },
        { QStringLiteral("registry/file"), QStringLiteral("registry.ini") },
    });
    return keys;
}

QProcessEnvironment childEnvironment(const QString& profile, const QMap<QString, QString>& env)
{
    // Starts from the environment of the tests, so that paths and libraries are found as usual.
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Either variable, if set in the developer's shell, could change what is logged and break
    // tests that compare stderr exactly. They are removed before the test's own values go in, so a
    // test can still set them.
    e.remove(QStringLiteral("ZOAI_LOG_LEVEL"));
    e.remove(QStringLiteral("QT_LOGGING_RULES"));
    if (!profile.isEmpty())
        e.insert(QStringLiteral("ZOAI_HOST_PROFILE"), profile);
    for (auto it = env.constBegin(); it != env.constEnd(); ++it) {
        // A null value removes a variable, while an empty one that is not null sets it to nothing.
        if (it.value().isNull())
            e.remove(it.key());
        else
            e.insert(it.key(), it.value());
    }
    return e;
}

} // namespace

zoai::refservice::ZoRefServiceConfig cliServiceConfig()
{
    zoai::refservice::ZoRefServiceConfig config;
    config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
    config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
    config.users[kUser] = kSession;
    config.accessId = kTcpAccessId;
    config.signKey = kTcpSignKey;
    config.http.accessId = kHttpAccessId;
    config.http.secretKey = kHttpSecret;
    config.http.aesKeyBase64 = kAesKey;
    config.http.aesIv = kAesIv;
    return config;
}

zoai::refservice::ZoRefServer& cliService()
{
    return *server;
}

// All three domains lead to the one service. A test with a service of its own passes this map to
// CliProfile, where it replaces the addresses of the shared one.
QMap<QString, QString> servedBy(const zoai::refservice::ZoRefServer& service)
{
    const QString base = QString::fromStdString(service.baseUrl());
    return { { QStringLiteral("domains/aichatserver"), base },
        { QStringLiteral("domains/aiapichatserver"), base },
        { QStringLiteral("domains/aiapichatserverv5"), base } };
}

CliProfile::CliProfile(const QMap<QString, QString>& changes)
{
    QMap<QString, QString> keys = workingProfile();
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        // An empty value takes the key out of the profile altogether, which is how a test leaves a
        // setting out.
        if (it.value().isEmpty())
            keys.remove(it.key());
        else
            keys.insert(it.key(), it.value());
    }
    QMap<QString, QStringList> sections;
    // Groups the flat keys by what stands before the first slash, since an ini file wants each
    // section once with its lines together: "log/level" with "info" becomes "level=info" under
    // [log], next to "file=zoai.log".
    for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
        const int slash = it.key().indexOf(QLatin1Char('/'));
        sections[it.key().left(slash)] << it.key().mid(slash + 1) + QLatin1Char('=') + it.value();
    }
    QFile file(path());
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (auto it = sections.constBegin(); it != sections.constEnd(); ++it)
        file.write((QLatin1Char('[') + it.key() + QStringLiteral("]\n")
            + it.value().join(QLatin1Char('\n')) + QLatin1Char('\n'))
                       .toUtf8());
    // It holds credentials: readable by its owner only, or the host says so on stderr.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString CliProfile::path() const
{
    return dir.filePath(QStringLiteral("host-profile.ini"));
}

QString CliProfile::folder() const
{
    return dir.path();
}

// The messages of the log file without what precedes the first ": " in each line. A line without
// that mark is left out, and a log that does not exist gives an empty list, so a test sees "not
// logged" and not an error.
QStringList CliProfile::logTexts() const
{
    QFile f(dir.filePath(QStringLiteral("zoai.log")));
    QStringList texts;
    if (!f.open(QIODevice::ReadOnly))
        return texts;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int at = line.indexOf(": ");
        if (at >= 0)
            texts << QString::fromUtf8(line.mid(at + 2));
    }
    return texts;
}

// Runs the program to its end and collects both outputs. The exit code is filled in only when the
// program ended by itself in time; after a failed start, a crash or a timeout it keeps the value
// CliOutcome starts with.
CliOutcome runCli(const QStringList& arguments, const QString& profile, const QByteArray& input,
    const QMap<QString, QString>& env, const std::function<void(qint64)>& whileRunning)
{
    QProcess cli;
    cli.setProcessEnvironment(childEnvironment(profile, env));
    cli.start(QStringLiteral(ZOAI_CLI), arguments);
    CliOutcome outcome;
    if (!cli.waitForStarted(30000))
        return outcome;
    cli.write(input);
    // Gives the child the end of its input, also when the input is empty. Without it a program
    // that reads its question from stdin would wait until the timeout.
    cli.closeWriteChannel();
    // Called after the input has been handed over and before the wait, so a test can act on the
    // live process by its id.
    if (whileRunning)
        whileRunning(cli.processId());
    const bool ended = cli.waitForFinished(180000);
    outcome.out = cli.readAllStandardOutput();
    outcome.err = cli.readAllStandardError();
    if (ended && cli.exitStatus() == QProcess::NormalExit)
        outcome.code = cli.exitCode();
    else
        cli.kill();
    return outcome;
}

// execve()'s form of the child's arguments and environment, made before the child exists.
struct ChildCommand
{
    ChildCommand(const QStringList& arguments, const QProcessEnvironment& e)
    {
        // The pointers below aim into these strings, so all strings are stored first and only then
        // are their addresses taken. Doing both in one loop would leave pointers to moved strings
        // once the vector grows. For the same reason a copy of this object would still point into
        // the original.
        envText.reserve(static_cast<std::size_t>(e.keys().size()));
        for (const QString& key : e.keys())
            envText.push_back(QString(key + QLatin1Char('=') + e.value(key)).toStdString());
        for (std::string& text : envText)
            envp.push_back(text.data());
        // execve() finds the end of both lists by a null pointer.
        envp.push_back(nullptr);
        argText.push_back(ZOAI_CLI);
        for (const QString& a : arguments)
            argText.push_back(a.toStdString());
        for (std::string& text : argText)
            argv.push_back(text.data());
        argv.push_back(nullptr);
    }
    std::vector<std::string> envText;
    std::vector<char*> envp;
    std::vector<std::string> argText;
    std::vector<char*> argv;
};

// Plays the part of head: reads at least the given number of bytes, closes the pipe and waits for
// the program to end. QProcess is not used because the test needs control of the very moment the
// reading end goes.
CliOutcome runCliIntoAReaderThatLeaves(
    const QStringList& arguments, const QString& profile, int keep)
{
    CliOutcome outcome;
    ChildCommand command(arguments, childEnvironment(profile, {}));
    // A file and not a second pipe: the child can write any amount of errors without blocking, and
    // nobody has to read them meanwhile.
    QTemporaryFile errFile;
    int ends[2] = { -1, -1 };
    if (!errFile.open() || ::pipe(ends) != 0)
        return outcome;
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, static_cast<int>(errFile.handle()), STDERR_FILENO);
    // The child must not keep a reading end of its own pipe. If it did, the pipe would still have
    // a reader after this process leaves, and the child's writes would never fail.
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(
        &pid, command.argv[0], &actions, nullptr, command.argv.data(), command.envp.data());
    // The child has its own copies by now. The writing end in particular has to be closed here, or
    // read() would never report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(devNull);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return outcome;
    }
    char buffer[4096];
    while (outcome.out.size() < keep) {
        pollfd p { ends[0], POLLIN, 0 };
        // Gives up after a minute of silence, so a child that prints nothing does not hold the
        // loop for ever.
        if (::poll(&p, 1, 60000) <= 0)
            break;
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        outcome.out.append(buffer, static_cast<int>(n));
    }
    ::close(ends[0]); // the reader leaves
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Killed by SIGPIPE would be a signal, not an exit status.
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The child wrote through a duplicate of this descriptor and so moved the shared position to
    // the end; reading starts from the beginning again.
    errFile.seek(0);
    outcome.err = errFile.readAll();
    return outcome;
}

CliOnTerminal::CliOnTerminal(
    const QStringList& arguments, const QString& profile, const QMap<QString, QString>& env)
{
    // Everything the child needs is made before fork(): between fork and exec only exec runs.
    QMap<QString, QString> terminalEnv { { QStringLiteral("TERM"), QStringLiteral("xterm") },
        { QStringLiteral("ZOAI_CHAT_HISTORY"), QLatin1String("") } };
    // Put in last, so a test can replace the terminal type or the history setting given above.
    for (auto it = env.constBegin(); it != env.constEnd(); ++it)
        terminalEnv.insert(it.key(), it.value());
    ChildCommand command(arguments, childEnvironment(profile, terminalEnv));

    struct winsize size
    {
    };
    // A wide window of 200 columns keeps the short lines of the tests from being wrapped, which
    // would put extra control codes into the output they compare.
    size.ws_row = 40;
    size.ws_col = 200;
    pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ::execve(command.argv[0], command.argv.data(), command.envp.data());
        ::_exit(127);
    }
    // readSome() reads until nothing is left, and on a blocking descriptor that last read would
    // hang.
    if (pid > 0)
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
}

CliOnTerminal::~CliOnTerminal()
{
    // A status below zero means the child has not been collected yet. After waitForExit() has done
    // so, the number may belong to another process and must not be signalled.
    if (pid > 0 && status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0)
        ::close(master);
}

void CliOnTerminal::type(const QByteArray& keys)
{
    if (master >= 0) [[maybe_unused]]
        const ssize_t n = ::write(master, keys.constData(), keys.size());
}

void CliOnTerminal::readSome(int waitMs)
{
    if (master < 0)
        return;
    pollfd p { master, POLLIN, 0 };
    if (::poll(&p, 1, waitMs) <= 0)
        return;
    char buffer[4096];
    ssize_t n = 0;
    // Ends when nothing more is there for now, or when the child's side of the terminal is closed,
    // which Linux reports as a read error.
    while ((n = ::read(master, buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<int>(n));
}

// Looks for the text from the end of the last match on, so the same prompt is not found twice and
// waits have to follow the order of the output. On a timeout the position stays where it was.
bool CliOnTerminal::waitFor(const QByteArray& needle, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    int at = -1;
    while ((at = output.indexOf(needle, from)) < 0) {
        if (clock.elapsed() > timeoutMs)
            return false;
        readSome(50);
    }
    from = at + needle.size();
    return true;
}

void CliOnTerminal::readFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        readSome(50);
}

int CliOnTerminal::waitForExit(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (status < 0 && clock.elapsed() <= timeoutMs) {
        // Keeps emptying the terminal during the wait: a child whose output nobody takes would
        // block in a write and never exit.
        readSome(50);
        int raw = 0;
        // A death by a signal is given the way a shell does it, 128 plus the number, so SIGKILL
        // (9) reads as 137. The value is never negative, which lets a negative status mean "still
        // running".
        if (::waitpid(pid, &raw, WNOHANG) == pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    // Takes what the child wrote just before it ended, so all() is complete for the checks that
    // follow.
    readSome(0);
    return status;
}

} // namespace zoai::test
