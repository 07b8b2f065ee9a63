#include "host/zosinkwriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>
#if defined(Q_OS_WIN)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#if defined(_UCRT)
#include <corecrt_startup.h>
#endif
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kWakeBytes = std::size_t { 64 } * 1024;
constexpr std::size_t kMaxQueuedBytes = std::size_t { 8 } * 1024 * 1024;
constexpr std::chrono::milliseconds kInterval { 200 };
// How often an open file is compared with what its path names (rotation by logrotate and the like).
constexpr std::chrono::seconds kFollowInterval { 1 };

struct Segment
{
    ZoSinkWriter::Target target;
    std::string bytes;
};

struct OpenedFile
{
    std::FILE* file = nullptr;
    qint64 size = 0;
    std::chrono::steady_clock::time_point checkedAt;
    bool shared = false; ///< another process held the file's lock when it was opened
};

enum class Mode { Idle, Running, Direct };

struct State
{
    std::mutex mutex; // everything up to ioMutex
    std::condition_variable wake; // the writer waits here
    std::condition_variable written; // flush() and callers facing a full queue wait here
    std::vector<Segment> queue;
    std::size_t queuedBytes = 0;
    bool urgent = false;
    bool stopping = false;
    std::atomic<bool> ending { false }; // stopping, readable without the lock
    quint64 appended = 0; // pieces handed over so far
    quint64 done = 0; // pieces written so far
    quint64 flushTo = 0; // the highest count a flush() waits for
    Mode mode = Mode::Idle;
    std::thread thread;

    // The open files belong to whoever holds this: the writer thread, or a caller writing
    // directly once the thread has ended.
    std::mutex ioMutex;
    std::map<std::string, OpenedFile> files;
    std::set<std::string> reported; // files that could not be opened, said once each
};

State& state()
{
    static State* s = new State; // never destroyed: pieces may come during exit
    return *s;
}

#if defined(Q_OS_WIN)
using ShutdownQuery = BOOLEAN(NTAPI*)();
// Looked up as the DLL is loaded: the first question may come when no other thread runs.
const ShutdownQuery dllShutdownInProgress
    = reinterpret_cast<ShutdownQuery>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
#endif

// Windows: ExitProcess has begun. It ends every other thread wherever it is (the writer's too,
// perhaps holding a lock here or halfway through a batch) before it detaches the DLLs, so from
// then on nothing here may wait for a lock, a condition or a thread.
bool othersEnded()
{
#if defined(Q_OS_WIN)
    return dllShutdownInProgress && dllShutdownInProgress();
#else
    return false;
#endif
}

// No Qt on this thread: it runs until the last static destructor, after Qt's own have run.
void makeFolder(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty())
        std::filesystem::create_directories(folder, error);
}

// Created readable by its owner only: log lines and usage events describe what the user does.
std::FILE* openForAppending(const std::string& path)
{
#if defined(Q_OS_WIN)
    return std::fopen(path.c_str(), "ab");
#else
    // Close-on-exec: children never inherit it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (!file)
        ::close(fd);
    return file;
#endif
}

bool openFile(State& s, const std::string& path, OpenedFile& f)
{
    makeFolder(path);
    f.file = openForAppending(path);
    if (!f.file) {
        if (s.reported.insert(path).second)
            std::fprintf(stderr, "zoaihost warning cannot open log file %s\n", path.c_str());
        return false;
    }
    s.reported.erase(path);
    std::fseek(f.file, 0, SEEK_END);
    const long at = std::ftell(f.file);
    f.size = at > 0 ? at : 0;
    f.checkedAt = std::chrono::steady_clock::now();
#if !defined(Q_OS_WIN)
    // Held while the file is open. Two processes appending to one file overshoot max_size and
    // rotate each other's lines away; the lock only lets the second one know (claim()).
    f.shared = ::flock(::fileno(f.file), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
#endif
    return true;
}

// An outside rotation: the path names another file than the open one (moved away, as
// logrotate's "create" does, or deleted), and the next line starts a new file under the path;
// or the open file was truncated in place ("copytruncate"), and its size is counted anew.
// Looked at no more than once a second.
void followOutsideRotation(State& s, const std::string& path, OpenedFile& f)
{
#if defined(Q_OS_WIN)
    (void)s;
    (void)path;
    (void)f;
#else
    const auto now = std::chrono::steady_clock::now();
    if (now - f.checkedAt < kFollowInterval)
        return;
    f.checkedAt = now;
    std::fflush(f.file); // fstat counts only what has left the stream's buffer
    struct stat opened
    {
    };
    struct stat named
    {
    };
    if (::fstat(::fileno(f.file), &opened) != 0)
        return;
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino
        || named.st_dev != opened.st_dev) {
        std::fclose(f.file);
        f.file = nullptr;
        f.size = 0;
        openFile(s, path, f);
        return;
    }
    f.size = static_cast<qint64>(opened.st_size);
#endif
}

std::string numbered(const std::string& path, int n)
{
    return path + '.' + std::to_string(n);
}

// path.keep goes, every other rotated file moves up by one, the full file becomes path.1.
void rotate(State& s, const ZoSinkWriter::Target& target, OpenedFile& f)
{
    std::fclose(f.file);
    f.file = nullptr;
    f.size = 0;
    if (target.keep <= 0) {
        std::remove(target.path.c_str());
    } else {
        std::remove(numbered(target.path, target.keep).c_str());
        for (int i = target.keep - 1; i >= 1; --i)
            std::rename(numbered(target.path, i).c_str(), numbered(target.path, i + 1).c_str());
        std::rename(target.path.c_str(), numbered(target.path, 1).c_str());
    }
    openFile(s, target.path, f);
}

// unbuffered: straight to the file, past the stream's buffer, which is empty then (every
// writeSegments() call ends with a flush), and past the C runtime's locks on Windows.
void put(std::FILE* file, const char* data, std::size_t size, bool unbuffered)
{
    if (!unbuffered) {
        std::fwrite(data, 1, size, file);
        return;
    }
#if defined(Q_OS_WIN)
    // Appended as the runtime appends: from the end of the file, which only this holder of the
    // open files writes in this process.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (!::SetFilePointerEx(handle, LARGE_INTEGER {}, nullptr, FILE_END))
        return;
    while (size > 0) {
        DWORD n = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
        if (!::WriteFile(handle, data, chunk, &n, nullptr) || n == 0)
            return;
        data += n;
        size -= n;
    }
#else
    const int fd = ::fileno(file);
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
#endif
}

void writeFile(State& s, const ZoSinkWriter::Target& target, const char* data, std::size_t size,
    bool unbuffered)
{
    OpenedFile& f = s.files[target.path];
    if (f.file)
        followOutsideRotation(s, target.path, f);
    if (!f.file && !openFile(s, target.path, f))
        return;
    const qint64 max = target.maxBytes;
    while (size > 0) {
        if (max <= 0 || f.size + static_cast<qint64>(size) <= max) {
            put(f.file, data, size, unbuffered);
            f.size += static_cast<qint64>(size);
            return;
        }
        // Whole lines that still fit stay in this file; the rest starts the next one.
        const std::size_t room = f.size < max ? static_cast<std::size_t>(max - f.size) : 0;
        std::size_t cut = 0;
        for (std::size_t i = std::min(room, size); i > 0; --i) {
            if (data[i - 1] == '\n') {
                cut = i;
                break;
            }
        }
        if (cut == 0 && f.size == 0) {
            // A line longer than a whole file gets a file of its own.
            const void* end = std::memchr(data, '\n', size);
            cut = end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1 : size;
        }
        if (cut > 0) {
            put(f.file, data, cut, unbuffered);
            f.size += static_cast<qint64>(cut);
            data += cut;
            size -= cut;
        }
        if (size == 0)
            return;
        rotate(s, target, f);
        if (!f.file)
            return;
    }
}

// Under ioMutex.
void writeSegments(State& s, const std::vector<Segment>& segments)
{
    // Once the process is ending, other threads may still log while the C runtime flushes every
    // stdio stream without taking its lock: glibc's exit() does, and Wine's msvcrt as it is
    // detached, after ExitProcess has ended those threads wherever they were. Bytes left in a
    // stream's buffer would be written twice: pieces skip the buffers of the files then.
    const bool unbuffered = s.ending.load(std::memory_order_acquire);
    std::set<std::FILE*> touched;
    for (const Segment& segment : segments) {
        const std::string& bytes = segment.bytes;
        if (!segment.target.path.empty()) {
            writeFile(s, segment.target, bytes.data(), bytes.size(), unbuffered);
            const auto it = s.files.find(segment.target.path);
            if (!unbuffered && it != s.files.end() && it->second.file)
                touched.insert(it->second.file);
        }
        if (segment.target.toStderr) {
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            touched.insert(stderr);
        }
    }
    for (std::FILE* file : touched)
        std::fflush(file);
}

void run(State& s)
{
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty() || s.flushTo > s.done; });
        // Gather more before writing, unless someone is waiting for it.
        s.wake.wait_for(lock, kInterval, [&] {
            return s.stopping || s.urgent || s.flushTo > s.done || s.queuedBytes >= kWakeBytes;
        });
        std::vector<Segment> batch;
        batch.swap(s.queue);
        s.queuedBytes = 0;
        s.urgent = false;
        const quint64 upTo = s.appended;
        lock.unlock();
        s.written.notify_all(); // callers that waited for room
        {
            std::lock_guard<std::mutex> io(s.ioMutex);
            writeSegments(s, batch);
        }
        lock.lock();
        s.done = upTo;
        if (s.stopping && s.queue.empty()) {
            // Decided under the lock: nothing can be queued after the last batch.
            s.mode = Mode::Direct;
            s.written.notify_all();
            return;
        }
        s.written.notify_all();
    }
}

// The caller is the only thread left (othersEnded()): it writes what is queued and piece itself,
// unless the ended writer thread held one of the locks. What it was doing is unknown then, and
// the pieces are dropped rather than waited for. No thread is joined or started any more.
void writeAsLastThread(State& s, const Segment* piece)
{
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    std::vector<Segment> batch;
    batch.swap(s.queue);
    s.queuedBytes = 0;
    if (piece)
        batch.push_back(*piece);
    s.mode = Mode::Direct;
    s.stopping = true;
    s.ending.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> io(s.ioMutex, std::try_to_lock);
    lock.unlock();
    if (io.owns_lock())
        writeSegments(s, batch);
}

void shutdownAtExit()
{
    ZoSinkWriter::instance().shutdown();
}

#if defined(Q_OS_WIN)
int shutdownAtProcessExit()
{
    shutdownAtExit();
    return 0;
}

// A DLL's atexit() handlers run as it is detached, which at the end of a process comes after
// ExitProcess has ended every other thread, the writer's with whatever it held: there the handler
// is only the last resort. The queue is drained and the thread joined from the C runtime's list of
// the process instead, the one the program's own atexit() fills, which exit() and a return from
// main run while every thread still runs. From then on the DLL stays loaded, as -z nodelete keeps
// it on Linux: that list and the thread call into it.
void stopBeforeExitProcess()
{
    static const char inThisDll = 0;
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
        reinterpret_cast<LPCWSTR>(&inThisDll), &self);
#if defined(_UCRT)
    _crt_atexit(shutdownAtExit);
#else
    _onexit(shutdownAtProcessExit); // msvcrt.dll's
#endif
}
#endif

// Under s.mutex; the first piece starts the thread.
void start(State& s)
{
    s.mode = Mode::Direct;
    try {
        s.thread = std::thread([&s] { run(s); });
    } catch (const std::system_error&) {
        return; // written by the callers then
    }
    s.mode = Mode::Running;
    std::atexit(shutdownAtExit);
#if defined(Q_OS_WIN)
    stopBeforeExitProcess();
#endif
}

} // namespace

ZoSinkWriter& ZoSinkWriter::instance()
{
    static ZoSinkWriter* writer = new ZoSinkWriter; // never destroyed, like its state
    return *writer;
}

void ZoSinkWriter::append(const Target& target, const char* data, std::size_t size, bool urgent)
{
    if (size == 0 || (target.path.empty() && !target.toStderr))
        return;
    State& s = state();
    if (othersEnded()) {
        const Segment piece { target, std::string(data, size) };
        writeAsLastThread(s, &piece);
        return;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.mode == Mode::Idle)
        start(s);
    if (s.mode == Mode::Direct) {
        lock.unlock();
        std::lock_guard<std::mutex> io(s.ioMutex);
        writeSegments(s, { Segment { target, std::string(data, size) } });
        return;
    }
    while (s.queuedBytes > kMaxQueuedBytes && s.mode == Mode::Running) {
        s.wake.notify_one();
        s.written.wait(lock);
    }
    if (s.mode == Mode::Direct) {
        lock.unlock();
        std::lock_guard<std::mutex> io(s.ioMutex);
        writeSegments(s, { Segment { target, std::string(data, size) } });
        return;
    }
    const bool wasEmpty = s.queue.empty();
    if (!wasEmpty && s.queue.back().target == target)
        s.queue.back().bytes.append(data, size);
    else
        s.queue.push_back(Segment { target, std::string(data, size) });
    s.queuedBytes += size;
    ++s.appended;
    const bool crossed = s.queuedBytes >= kWakeBytes && s.queuedBytes - size < kWakeBytes;
    if (urgent)
        s.urgent = true;
    lock.unlock();
    // The writer sleeps without a time limit only while the queue is empty.
    if (wasEmpty || urgent || crossed)
        s.wake.notify_one();
}

bool ZoSinkWriter::claim(const Target& target)
{
    if (target.path.empty())
        return true;
    State& s = state();
    std::unique_lock<std::mutex> io(s.ioMutex, std::defer_lock);
    if (!othersEnded())
        io.lock();
    else if (!io.try_lock())
        return true;
    OpenedFile& f = s.files[target.path];
    if (!f.file && !openFile(s, target.path, f))
        return true; // said on stderr already
    return !f.shared;
}

void ZoSinkWriter::flush()
{
    State& s = state();
    if (othersEnded()) {
        writeAsLastThread(s, nullptr);
        return;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.mode != Mode::Running)
        return; // nothing queued: direct writes are flushed as they are made
    const quint64 target = s.appended;
    if (s.done >= target)
        return;
    if (s.flushTo < target)
        s.flushTo = target;
    s.wake.notify_one();
    s.written.wait(lock, [&] { return s.done >= target || s.mode != Mode::Running; });
}

bool ZoSinkWriter::stopped()
{
    return othersEnded() || state().ending.load(std::memory_order_acquire);
}

void ZoSinkWriter::shutdown()
{
    State& s = state();
    if (othersEnded()) {
        writeAsLastThread(s, nullptr);
        return;
    }
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.mode != Mode::Running || s.stopping)
        return;
    s.stopping = true;
    s.ending.store(true, std::memory_order_release);
    lock.unlock();
    s.wake.notify_one();
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id())
        s.thread.join();
}
