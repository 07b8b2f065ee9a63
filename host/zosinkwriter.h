#pragma once

#include <QtCore/QtGlobal>
#include <cstddef>
#include <string>

/// Internal: the one writer of the host's log and usage-event files. Not exported.
///
/// Callers hand over finished bytes and return at once; one thread of its own (a std::thread that
/// uses nothing of Qt, since it runs until the process ends) appends them to their files and to
/// stderr, in the order they were handed over. It writes when 64 KiB are waiting, when an urgent
/// piece (a warning) arrives, when flush() is called, and otherwise within 200 ms. Files stay open
/// between writes and rotate by size. Files are created readable and writable by their owner only
/// (0600). About once a second an open file is compared with what its path names, so that a
/// rotation from outside is followed: a file moved away or deleted is left for a new one under
/// the path, a file truncated in place is counted from its new size.
///
/// At a normal process exit (return from main, exit()) everything handed over is written: the
/// first start registers an exit handler that drains the queue and ends the thread (on Windows in
/// the C runtime's list of the process, which exit() runs before ExitProcess ends the other
/// threads; the DLL stays loaded from then on). What is handed over after that (destructors of
/// static objects log too) is written at once by the caller. So is everything when the thread
/// cannot be started.
///
/// On Windows, once ExitProcess has begun (called without exit(), or the DLLs being detached), the
/// caller is the only thread left: it writes what is queued and what it hands over itself, and
/// never waits. Should the ended writer thread have held a lock here, those pieces are dropped.
///
/// Thread-safe: every call may come from any thread.
class ZoSinkWriter
{
public:
    /// Where a piece goes. Files are named in the local 8-bit encoding.
    struct Target
    {
        std::string path; ///< empty: no file
        bool toStderr = false;
        /// The file is rotated before it would grow past this many bytes; 0: never.
        qint64 maxBytes = 0;
        /// Rotated files kept: path.1 (the newest) ... path.keep; 0: the full file is dropped.
        int keep = 0;

        bool operator==(const Target& o) const
        {
            return path == o.path && toStderr == o.toStderr && maxBytes == o.maxBytes
                && keep == o.keep;
        }
        bool operator!=(const Target& o) const { return !(*this == o); }
    };

    static ZoSinkWriter& instance();

    /// Queues size bytes (whole lines, each with its line end) for target. urgent: written and
    /// flushed to the system right away instead of within the interval. When more than 8 MiB are
    /// waiting (a disk that cannot keep up) the caller waits until the writer has taken them.
    void append(const Target& target, const char* data, std::size_t size, bool urgent);
    /// Opens target's file now unless it is open, and tells whether this process has it to itself:
    /// false when another process held the file's advisory lock as it was opened (each takes it
    /// for as long as the file is open). True without a file, or when it cannot be opened.
    bool claim(const Target& target);
    /// Returns once everything handed over before the call is in the system's hands.
    void flush();
    /// Writes what is queued and ends the thread; later pieces are written by their callers.
    /// Runs at exit by itself.
    void shutdown();
    /// Whether shutdown() has begun, or ExitProcess (Windows): the process is ending, and parts of
    /// Qt may be gone already.
    bool stopped();

private:
    ZoSinkWriter() = default;
    ZoSinkWriter(const ZoSinkWriter&) = delete;
    ZoSinkWriter& operator=(const ZoSinkWriter&) = delete;
};
