#pragma once

#include <QtCore/QString>

namespace perf {

// The deployment's credentials of a benchmark run: the module reads them from the host profile,
// the reference service from its files. Made up for loopback runs; nothing logs them.
inline constexpr char kTcpAccessId[] = "5a0c7e2f9b1d4c3e8f6a7b5c4d3e2f1a";
inline constexpr char kTcpSignKey[] = "d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6";
inline constexpr char kUser[] = "perf-user";
inline constexpr char kSession[] = "perf-session-not-for-logs";
inline constexpr char kHttpAccessId[] = "AKperf0123456789";
inline constexpr char kHttpSecretKey[] = "perf-secret-0123456789abcdefghij";
inline constexpr char kAesKey[] = "YmVuY2gtZml4ZWQta2V5LTAxMjM0NTY3ODlhYmNkZWY=";
inline constexpr char kAesIv[] = "perf-iv-01234567";

/// The host profile of a benchmark run, set in memory (the program runs with an empty profile).
class ModuleProfile
{
public:
    enum class Log {
        Off, ///< no log lines and no usage-event file
        InfoToFiles, ///< the default level, info, into a log file, and the usage-event file
        UsageFile, ///< no log lines, the usage-event file
    };

    /// Both roads against the reference service at baseUrl ("https://127.0.0.1:<port>"): the
    /// push registration, the plug-in from the build tree, the HTTP domains, the credentials and
    /// the test CA. The HTTP transport is the profile's (curl unless setTransport() says
    /// otherwise); ZOAI_HTTP_TRANSPORT is cleared so that it cannot override the contenders'.
    static void useService(const QString& baseUrl);
    /// HTTP against a server at baseUrl; after useService(), the long connection stays there.
    static void useHttpServer(const QString& baseUrl);
    static void setLog(Log log);
    /// Waits until everything logged and reported so far is in its file; part of the cost of a
    /// contender that writes them.
    static void flushLog();
    /// "curl" or "qt", read at every request.
    static void setTransport(const char* transport);
};

} // namespace perf
