/*
 * Keeps the host log's settings as an immutable snapshot and replaces it when the profile's
 * generation moves. refresh() does the reading, publishes the new snapshot, switches the
 * categories and then claims files not seen before; current() only hands out what was last
 * published. Problems met on the way go straight to stderr or the sink writer, not through the
 * message handler, which itself calls refresh().
 */
#include "host/zologconfig.h"

#include "host/zohostprofile.h"
#include "host/zologcategories.h"
#include "host/zologline.h"
#include "host/zologmessagehandler.h"

#include <QtCore/QFile>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

namespace {

// readMutex guards reported and claimed, snapshotMutex the snapshot pointer. refresh() takes
// snapshotMutex while it holds readMutex, so nothing may take them the other way round.
struct ConfigState
{
    std::once_flag setUp;
    std::atomic<quint64> seen { ~quint64(0) };
    std::mutex readMutex; // one reader of the settings at a time
    std::set<QString> reported;
    std::set<std::string> claimed; // files looked at for another process, each once
    std::mutex snapshotMutex;
    // Never null: until the first read, callers get a default snapshot whose targets have empty
    // paths.
    std::shared_ptr<const ZoLogConfig::Snapshot> snapshot
        = std::make_shared<const ZoLogConfig::Snapshot>();
};

ConfigState& state()
{
    static ConfigState* s = new ConfigState; // never destroyed: lines come during exit
    return *s;
}

std::shared_ptr<const ZoLogConfig::Snapshot> makeSnapshot(const ZoLogSettings& settings)
{
    auto snapshot = std::make_shared<ZoLogConfig::Snapshot>();
    snapshot->settings = settings;
    ZoSinkWriter::Target file;
    if (!settings.file.isEmpty()) {
        file.path = QFile::encodeName(settings.file).toStdString();
        file.maxBytes = settings.maxBytes;
        file.keep = settings.keep;
    }
    snapshot->fileOnly = file;
    snapshot->stderrOnly.toStderr = true;
    snapshot->both = file;
    snapshot->both.toStderr = true;
    if (!settings.telemetryFile.isEmpty()) {
        snapshot->telemetry.path = QFile::encodeName(settings.telemetryFile).toStdString();
        snapshot->telemetry.maxBytes = settings.telemetryMaxBytes;
        snapshot->telemetry.keep = settings.telemetryKeep;
    }
    return snapshot;
}

// The least severe level that some destination takes.
ZoLogSettings::Level baseLevel(const ZoLogSettings& settings)
{
    using Level = ZoLogSettings::Level;
    // Off stands when there is neither a file nor stderr, and settings.level counts only with a
    // file. With the file at Warning and stderr at Info the result is Info.
    Level base = Level::Off;
    if (!settings.file.isEmpty())
        base = settings.level;
    if (settings.toStderr)
        base = std::min(base, settings.effectiveStderrLevel());
    return base;
}

void report(const QString& problem)
{
    const QByteArray text = problem.toUtf8();
    std::fprintf(stderr, "zoaihost error %s\n", text.constData());
    const std::shared_ptr<const ZoLogConfig::Snapshot> snapshot = ZoLogConfig::current();
    if (snapshot->fileOnly.path.empty())
        return;
    const std::string line = ZoLogLine::format(
        QtCriticalMsg, "zoai.host", QStringLiteral("zoaihost ZoxLogger ") + problem);
    ZoSinkWriter::instance().append(snapshot->fileOnly, line.data(), line.size(), true);
}

// A file of the host that another process writes too: its lines would mix with ours and both
// would rotate it, past max_size. Said as a warning of the log, wherever the log goes.
void warnShared(const ZoLogConfig::Snapshot& snapshot, const std::string& path, const char* what)
{
    const ZoLogSettings& settings = snapshot.settings;
    using Level = ZoLogSettings::Level;
    const bool toFile = !snapshot.fileOnly.path.empty() && settings.level <= Level::Warning;
    const bool toStderr = settings.toStderr && settings.effectiveStderrLevel() <= Level::Warning;
    if (!toFile && !toStderr)
        return;
    // Written directly because refresh() holds readMutex here: a line sent through the message
    // handler would call refresh() again and, after a further profile change, lock that mutex
    // twice.
    const std::string line = ZoLogLine::format(QtWarningMsg, "zoai.host",
        QStringLiteral("zoaihost ZoxLogger %1 is in use by another process: path: [%2]; give "
                       "each process a file of its own (docs/host-profile.md)")
            .arg(QLatin1String(what), QFile::decodeName(QByteArray::fromStdString(path))));
    const ZoSinkWriter::Target& target
        = toFile ? (toStderr ? snapshot.both : snapshot.fileOnly) : snapshot.stderrOnly;
    ZoSinkWriter::instance().append(target, line.data(), line.size(), true);
}

// Opens the files whose path is new and warns once for each one that another process holds.
void claimFiles(const ZoLogConfig::Snapshot& snapshot, std::set<std::string>& claimed)
{
    ZoSinkWriter& writer = ZoSinkWriter::instance();
    const std::pair<const ZoSinkWriter::Target*, const char*> files[]
        = { { &snapshot.fileOnly, "the log file" },
              { &snapshot.telemetry, "the usage-event file" } };
    for (const auto& [target, what] : files) {
        // The path is remembered before the claim, so a failed claim is neither retried nor warned
        // about again, even when the profile goes from one file to another and back.
        if (target->path.empty() || !claimed.insert(target->path).second)
            continue;
        if (!writer.claim(*target))
            warnShared(snapshot, target->path, what);
    }
}

} // namespace

void ZoLogConfig::refresh()
{
    ConfigState& s = state();
    // The categories must exist before apply() below, which dereferences them.
    std::call_once(s.setUp, [] {
        ZoLogCategories::setUp();
        ZoLogMessageHandler::install();
    });
    const ZoHostProfile& profile = ZoHostProfile::instance();
    if (profile.generation() == s.seen.load(std::memory_order_acquire))
        return;

    QStringList fresh;
    std::shared_ptr<const ZoLogConfig::Snapshot> made;
    {
        std::lock_guard<std::mutex> lock(s.readMutex);
        // Taken before the settings are read: a change during the read leaves seen behind the
        // profile, so the next refresh() reads again instead of missing it.
        const quint64 generation = profile.generation();
        if (generation == s.seen.load(std::memory_order_acquire))
            return;
        QStringList problems;
        const ZoLogSettings settings = ZoLogSettings::read(&problems);
        made = makeSnapshot(settings);
        {
            std::lock_guard<std::mutex> snapshotLock(s.snapshotMutex);
            s.snapshot = made;
        }
        // Comes after the snapshot is in place, so a line let through by the new switches finds
        // the targets that go with them.
        ZoLogCategories::apply(baseLevel(settings));
        for (const QString& problem : problems) {
            if (s.reported.insert(problem).second)
                fresh.append(problem);
        }
        // Stored once snapshot and switches are in place, since a thread that finds this value
        // skips the read and relies on both. Threads arriving during the claims below return
        // early.
        s.seen.store(generation, std::memory_order_release);
        claimFiles(*made, s.claimed);
    }
    for (const QString& problem : fresh)
        report(problem);
}

std::shared_ptr<const ZoLogConfig::Snapshot> ZoLogConfig::current()
{
    ConfigState& s = state();
    // The lock covers only the copy of the pointer; that copy keeps the caller's snapshot alive
    // after a later refresh() replaces it.
    std::lock_guard<std::mutex> lock(s.snapshotMutex);
    return s.snapshot;
}
