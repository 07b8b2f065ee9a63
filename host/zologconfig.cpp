/*
 * Keeps the log settings in use as one immutable snapshot and replaces it as a whole when the host
 * profile's generation changes. A refresh publishes the new snapshot, sets the categories to match
 * and only then, with its locks released, reports bad values. A caller refreshes first and then
 * takes the current snapshot; the shared pointer keeps that snapshot alive even if another thread
 * replaces it meanwhile.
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

struct ConfigState
{
    std::once_flag setUp;
    // Starts at the largest 64-bit value, which a generation counted up from a small number does
    // not equal, so the first refresh reads the settings.
    std::atomic<quint64> seen { ~quint64(0) };
    std::mutex readMutex; // one reader of the settings at a time
    // Used only under readMutex. A bad value that is still there after a later profile change is
    // not reported again.
    std::set<QString> reported;
    std::mutex snapshotMutex;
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
    return snapshot;
}

// The least severe level that some destination takes.
ZoLogSettings::Level baseLevel(const ZoLogSettings& settings)
{
    using Level = ZoLogSettings::Level;
    // Off is the highest enumerator, so std::min picks the least severe level: a file at warning
    // with stderr at debug gives debug, and no destination at all leaves Off.
    Level base = Level::Off;
    if (!settings.file.isEmpty())
        base = settings.level;
    if (settings.toStderr)
        base = std::min(base, settings.effectiveStderrLevel());
    return base;
}

// Must run with snapshotMutex free, because current() locks it. It skips the level checks, so a
// problem is shown even when the level is off.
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

} // namespace

void ZoLogConfig::refresh()
{
    ConfigState& s = state();
    std::call_once(s.setUp, [] {
        ZoLogCategories::setUp();
        ZoLogMessageHandler::install();
    });
    const ZoHostProfile& profile = ZoHostProfile::instance();
    if (profile.generation() == s.seen.load(std::memory_order_acquire))
        return;

    QStringList fresh;
    {
        std::lock_guard<std::mutex> lock(s.readMutex);
        // Taken before the settings are read: if the profile changes during the read, the older
        // number is stored and the next refresh reads again. The second comparison catches a
        // thread that waited while another did the work.
        const quint64 generation = profile.generation();
        if (generation == s.seen.load(std::memory_order_acquire))
            return;
        QStringList problems;
        const ZoLogSettings settings = ZoLogSettings::read(&problems);
        {
            std::lock_guard<std::mutex> snapshotLock(s.snapshotMutex);
            s.snapshot = makeSnapshot(settings);
        }
        ZoLogCategories::apply(baseLevel(settings));
        for (const QString& problem : problems) {
            if (s.reported.insert(problem).second)
                fresh.append(problem);
        }
        s.seen.store(generation, std::memory_order_release);
    }
    for (const QString& problem : fresh)
        report(problem);
}

std::shared_ptr<const ZoLogConfig::Snapshot> ZoLogConfig::current()
{
    ConfigState& s = state();
    std::lock_guard<std::mutex> lock(s.snapshotMutex);
    return s.snapshot;
}
