#include "host/zologline.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#if defined(Q_OS_LINUX)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

quint64 threadId()
{
#if defined(Q_OS_LINUX)
    thread_local const quint64 id = static_cast<quint64>(::syscall(SYS_gettid));
#else
    thread_local const quint64 id = reinterpret_cast<quintptr>(QThread::currentThreadId());
#endif
    return id;
}

// Appends " <pid>:<tid> ", made once per thread. Kept in a character array, which needs no
// destructor: MinGW runs the destructors of thread_local objects after it has freed the thread's
// storage for them.
void appendIds(std::string& out)
{
    thread_local char text[48];
    thread_local std::size_t size = 0;
    if (size == 0) {
        const int n = std::snprintf(text, sizeof text, " %lld:%llu ",
            static_cast<long long>(QCoreApplication::applicationPid()),
            static_cast<unsigned long long>(threadId()));
        size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof text - 1) : 0;
    }
    out.append(text, size);
}

} // namespace

namespace ZoLogLine {

void appendTime(std::string& out)
{
    using namespace std::chrono;
    const qint64 ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // The date and time of day change once a second: kept per thread.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[32] = {};
    if (seconds != cachedSecond) {
        std::tm utc {};
#if defined(Q_OS_WIN)
        gmtime_s(&utc, &seconds);
#else
        gmtime_r(&seconds, &utc);
#endif
        std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &utc);
        cachedSecond = seconds;
    }
    const int milli = static_cast<int>(ms % 1000);
    const char tail[] = { '.', char('0' + milli / 100), char('0' + milli / 10 % 10),
        char('0' + milli % 10), 'Z' };
    out += cached;
    out.append(tail, sizeof tail);
}

const char* levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        break;
    }
    return "fatal";
}

std::string format(QtMsgType type, const char* category, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    std::string line;
    line.reserve(static_cast<std::size_t>(utf8.size()) + 96);
    appendTime(line);
    appendIds(line);
    line += levelWord(type);
    line += ' ';
    line += category ? category : "default";
    line += ": ";
    const char* run = utf8.constData();
    const char* const end = run + utf8.size();
    for (const char* p = run; p != end; ++p) {
        if (*p != '\n' && *p != '\r')
            continue;
        line.append(run, static_cast<std::size_t>(p - run));
        line += *p == '\n' ? "\\n" : "\\r";
        run = p + 1;
    }
    line.append(run, static_cast<std::size_t>(end - run));
    line += '\n';
    return line;
}

} // namespace ZoLogLine
