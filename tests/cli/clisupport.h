#pragma once

#include "zorefserviceconfig.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <functional>
#include <sys/types.h>

namespace zoai::refservice {
class ZoRefServer;
}

namespace zoai::test {

/// The reference service of every CLI test of the program, on loopback over TLS with both roads:
/// push gateway (one user, signed envelopes) and HTTP chat API (signed, fixed-key encryption).
/// Started by the first call, stopped at the end of the program.
zoai::refservice::ZoRefServer& cliService();
/// The settings cliService() runs with: its certificate, its user and the credentials of both
/// roads, the built-in assistant answering. Another service started with them (a model behind
/// it, say) accepts the profiles of CliProfile once servedBy() points them at it.
zoai::refservice::ZoRefServiceConfig cliServiceConfig();
/// The profile's domains ("domains/...") naming service, for CliProfile's changes.
QMap<QString, QString> servedBy(const zoai::refservice::ZoRefServer& service);

/// A host profile for zoai-chat in a folder of its own, made from the keys of a profile that
/// works with cliService() on both roads (log file zoai.log at info level), changed as asked.
class CliProfile
{
public:
    /// Keys "section/name"; an empty value removes the key.
    explicit CliProfile(const QMap<QString, QString>& changes = {});
    QString path() const;
    QString folder() const;
    /// The texts of the log file's lines, after their "time pid:tid level category: " part.
    QStringList logTexts() const;

private:
    QTemporaryDir dir;
};

struct CliOutcome
{
    int code = -1; ///< the exit status; -1 when the program did not end in time
    QByteArray out;
    QByteArray err;
};

/// Runs zoai-chat with the profile (empty: ZOAI_HOST_PROFILE as given in env, else the
/// profile's path) to its end, with input on stdin then closed. whileRunning, when given, is
/// called once the program runs; it gets the process id.
CliOutcome runCli(const QStringList& arguments, const QString& profile,
    const QByteArray& input = {}, const QMap<QString, QString>& env = {},
    const std::function<void(qint64)>& whileRunning = {});

/// zoai-chat with its standard output read until it has written at least keep bytes; then the
/// test closes its end, as `| head -c KEEP` does, and waits for the program's end.
CliOutcome runCliIntoAReaderThatLeaves(
    const QStringList& arguments, const QString& profile, int keep);

/// zoai-chat on a pseudo-terminal: stdin, stdout and stderr are the terminal, which is its
/// controlling terminal, so Ctrl-C typed there is a SIGINT from the terminal. The terminal is an
/// xterm (TERM), and no history file is kept unless env names one (ZOAI_CHAT_HISTORY).
class CliOnTerminal
{
public:
    CliOnTerminal(const QStringList& arguments, const QString& profile,
        const QMap<QString, QString>& env = {});
    ~CliOnTerminal();
    bool started() const { return pid > 0; }

    void type(const QByteArray& keys);
    /// Reads until the output since the last mark(), or since the last needle found, contains
    /// needle; false after timeoutMs. The next search starts after the needle found.
    bool waitFor(const QByteArray& needle, int timeoutMs = 30000);
    void mark() { from = output.size(); }
    /// Reads what the program writes for ms milliseconds.
    void readFor(int ms);
    /// The exit status once the program ends (reading its output meanwhile), or -1.
    int waitForExit(int timeoutMs = 30000);
    const QByteArray& all() const { return output; }

private:
    void readSome(int waitMs);

    pid_t pid = -1;
    int master = -1;
    QByteArray output;
    int from = 0;
    int status = -1;
};

} // namespace zoai::test
