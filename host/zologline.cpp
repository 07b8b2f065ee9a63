#include "host/zologline.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringView>
#include <QtCore/QThread>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(Q_OS_LINUX)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kSecondBytes = 19; // "2026-12-22T14:00:00"
constexpr std::size_t kTimeBytes = kSecondBytes + 5; // ".123Z"
// Each UTF-16 unit of a text becomes at most three bytes: a character of the BMP beyond ASCII
// takes three, an escaped line break two, a surrogate pair four for its two units.
constexpr std::size_t kBytesPerUnit = 3;

// What a thread keeps from line to line, made at its first line. Plain data, constant-initialised:
// MinGW frees a thread's storage before it runs the destructors of its thread_local objects, so
// nothing here may have a destructor. One object, so that a line looks up its thread's storage
// once.
struct PerThread
{
    char ids[48]; // " <pid>:<tid> "
    std::size_t idsBytes; // 0 until made
    bool dated; // date holds the date and time of day of second
    std::time_t second;
    char date[kSecondBytes + 1];
};

PerThread& perThread()
{
    thread_local PerThread state {};
    if (state.idsBytes == 0) {
#if defined(Q_OS_LINUX)
        const auto tid = static_cast<unsigned long long>(::syscall(SYS_gettid));
#else
        const auto tid = static_cast<unsigned long long>(
            reinterpret_cast<quintptr>(QThread::currentThreadId()));
#endif
        const int n = std::snprintf(state.ids, sizeof state.ids, " %lld:%llu ",
            static_cast<long long>(QCoreApplication::applicationPid()), tid);
        state.idsBytes = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return state;
}

// Writes the current time as "2026-12-22T14:00:00.123Z" (kTimeBytes) and returns its end.
char* writeTime(char* out, PerThread& thread)
{
    using namespace std::chrono;
    const qint64 ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    // The date and time of day change once a second.
    if (!thread.dated || seconds != thread.second) {
        std::tm utc {};
#if defined(Q_OS_WIN)
        gmtime_s(&utc, &seconds);
#else
        gmtime_r(&seconds, &utc);
#endif
        if (std::strftime(thread.date, sizeof thread.date, "%Y-%m-%dT%H:%M:%S", &utc)
            != kSecondBytes)
            std::memset(thread.date, '?', kSecondBytes);
        thread.second = seconds;
        thread.dated = true;
    }
    const int milli = static_cast<int>(ms % 1000);
    std::memcpy(out, thread.date, kSecondBytes);
    out += kSecondBytes;
    *out++ = '.';
    *out++ = char('0' + milli / 100);
    *out++ = char('0' + milli / 10 % 10);
    *out++ = char('0' + milli % 10);
    *out++ = 'Z';
    return out;
}

char* put(char* out, const char* text, std::size_t size)
{
    std::memcpy(out, text, size);
    return out + size;
}

// Characters that stand in a line as they are, one byte each: printable ASCII.
bool plain(char16_t c)
{
    return c >= 0x20 && c < 0x80;
}

#if defined(__SSE2__)
// Copies 16 characters at from to 16 bytes at out when all of them are plain; otherwise writes
// nothing and returns false.
bool copyPlainBlock(const char16_t* from, char* out)
{
    const __m128i belowPlain = _mm_set1_epi16(0x1f);
    const __m128i abovePlain = _mm_set1_epi16(0x80);
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 8));
    // Signed compares: units from 0x8000 on are negative, so they fail the first test.
    const __m128i ok = _mm_packs_epi16(
        _mm_and_si128(_mm_cmpgt_epi16(first, belowPlain), _mm_cmplt_epi16(first, abovePlain)),
        _mm_and_si128(_mm_cmpgt_epi16(second, belowPlain), _mm_cmplt_epi16(second, abovePlain)));
    if (_mm_movemask_epi8(ok) != 0xffff)
        return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(first, second));
    return true;
}
#endif

// Copies the run of plain characters that [from, end) starts with and returns where it ends.
// Nearly every line is plain ASCII from end to end, so the run is taken 16 characters at a time
// where the processor allows.
const char16_t* copyPlain(const char16_t* from, const char16_t* end, char*& out)
{
#if defined(__SSE2__)
    const char16_t* const start = from;
    while (end - from >= 16 && copyPlainBlock(from, out)) {
        from += 16;
        out += 16;
    }
    // Fewer than 16 left: the block of the last 16, when the run reaches back that far (what it
    // holds before from is written already, one byte each, and is written again the same).
    const std::ptrdiff_t left = end - from;
    if (left > 0 && left < 16 && from - start >= 16 - left
        && copyPlainBlock(end - 16, out - (16 - left))) {
        out += left;
        return end;
    }
#endif
    while (from != end && plain(*from))
        *out++ = static_cast<char>(*from++);
    return from;
}

// A byte of the text: a line break as the two characters "\\n" or "\\r", anything else as it is.
char* putEscaped(char* out, char c)
{
    if (c == '\n')
        return put(out, "\\n", 2);
    if (c == '\r')
        return put(out, "\\r", 2);
    *out = c;
    return out + 1;
}

// The text in UTF-8, line breaks escaped; out has room for kBytesPerUnit bytes per unit.
char* putText(char* out, const QString& text)
{
    const auto* from = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = from + text.size();
    while (from != end) {
        from = copyPlain(from, end, out);
        if (from == end)
            break;
        const char16_t c = *from;
        if (c >= 0x80) {
            // The rest, from its first character beyond ASCII, through Qt's encoder, so that
            // every character (a broken surrogate pair too) is written as elsewhere in Qt.
            const QByteArray rest = QStringView(from, end).toUtf8();
            for (const char byte : rest)
                out = putEscaped(out, byte);
            return out;
        }
        out = putEscaped(out, static_cast<char>(c));
        ++from;
    }
    return out;
}

} // namespace

namespace ZoLogLine {

Line::Line(QtMsgType type, const char* category, const QString& text)
{
    const char* const name = category ? category : "default";
    const std::size_t nameBytes = std::strlen(name);
    const char* const level = levelWord(type);
    const std::size_t levelBytes = std::strlen(level);
    PerThread& thread = perThread();
    const std::size_t room = kTimeBytes + thread.idsBytes + levelBytes + 1 + nameBytes + 2
        + kBytesPerUnit * static_cast<std::size_t>(text.size()) + 1;
    char* const begin = room <= sizeof local ? local : (heap.resize(room), &heap[0]);
    char* out = writeTime(begin, thread);
    out = put(out, thread.ids, thread.idsBytes);
    out = put(out, level, levelBytes);
    *out++ = ' ';
    out = put(out, name, nameBytes);
    out = put(out, ": ", 2);
    out = putText(out, text);
    *out++ = '\n';
    bytes = begin;
    length = static_cast<std::size_t>(out - begin);
}

std::string format(QtMsgType type, const char* category, const QString& text)
{
    const Line line(type, category, text);
    return std::string(line.data(), line.size());
}

void appendTime(std::string& out)
{
    char time[kTimeBytes];
    out.append(time, static_cast<std::size_t>(writeTime(time, perThread()) - time));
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

} // namespace ZoLogLine
