#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <optional>

/// Internal: how the host logs, as the host profile and the environment say it now. Not exported.
///
///   [log] level         debug, info (default), warning, critical or off ("none" too): the least
///                       severe line that is logged; ZOAI_LOG_LEVEL in the environment, when not
///                       empty, wins
///   [log] file          the log file; relative to the profile's folder
///   [log] stderr        also write to stderr; default true without a file, false with one
///   [log] stderr_level  the least severe line that goes to stderr; default: the log level
///   [log] max_size      rotate the file before it grows past this: bytes, or with K, M or G
///                       (1024-based); 0 never rotates; default 10M
///   [log] keep          rotated files kept (file.1 is the newest); 0 keeps none; default 5
///   [telemetry] file, max_size, keep   the usage-event file, rotated the same way
struct ZoLogSettings
{
    enum class Level { Debug, Info, Warning, Critical, Off };

    Level level = Level::Info;
    bool stderrLevelSet = false;
    Level stderrLevel = Level::Info;
    bool toStderr = true;
    QString file;
    qint64 maxBytes = qint64 { 10 } * 1024 * 1024;
    int keep = 5;
    QString telemetryFile;
    qint64 telemetryMaxBytes = qint64 { 10 } * 1024 * 1024;
    int telemetryKeep = 5;

    Level effectiveStderrLevel() const { return stderrLevelSet ? stderrLevel : level; }

    /// Reads the settings. A value that cannot be used is replaced by its fallback and described,
    /// one text each, in problems.
    static ZoLogSettings read(QStringList* problems);
    /// Level names in any case, blanks around them ignored; nothing for an unknown name.
    static std::optional<Level> parseLevel(const QString& text);
    static const char* levelName(Level level);
};
