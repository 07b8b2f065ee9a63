/*
 * Turns the [log] and [telemetry] sections of the host profile, plus one environment variable,
 * into a ZoLogSettings value. read() starts from the struct's defaults and overwrites a level,
 * size or count only when its text parses; otherwise it adds a message to problems, which must
 * point to a list. Two steps depend on order: the environment's level comes after the profile's,
 * and the stderr default after the file path.
 */
#include "host/zologsettings.h"

#include "host/zohostprofile.h"

#include <QtCore/QRegularExpression>

namespace {

constexpr char kKnownLevels[] = "debug, info, warning, critical or off";
// The largest size accepted, 2^40 bytes: 1024G passes, 1025G is refused.
constexpr qint64 kMaxRotateBytes = qint64(1) << 40;
constexpr int kMaxKeep = 100;

QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// "10M", "512k", "1048576", "2 GiB": 1024-based.
std::optional<qint64> parseSize(const QString& text)
{
    // At most thirteen digits keep the number inside qint64, so toLongLong() cannot overflow. A
    // sign, a fraction or an empty text does not match. The unit letter is captured apart from B
    // or iB, so 2G, 2GB and 2 GiB read alike.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,13})\\s*([kmg])?(i?b)?$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    const qint64 n = m.captured(1).toLongLong();
    const QString unit = m.captured(2).toLower();
    // Without a letter the factor stays 1. For 10M, n is 10 and the factor 1048576, which gives
    // 10485760 bytes.
    qint64 unitBytes = 1;
    if (unit == QLatin1String("k"))
        unitBytes = qint64 { 1 } << 10;
    else if (unit == QLatin1String("m"))
        unitBytes = qint64 { 1 } << 20;
    else if (unit == QLatin1String("g"))
        unitBytes = qint64 { 1 } << 30;
    // Compared before multiplying: thirteen digits of gibibytes overflow 64 bits.
    if (n > kMaxRotateBytes / unitBytes)
        return std::nullopt;
    return n * unitBytes;
}

// [<section>] max_size and keep; a value that cannot be used leaves the default.
void readRotation(const QString& section, qint64& maxBytes, int& keep, QStringList* problems)
{
    // maxBytes and keep arrive holding the defaults of ZoLogSettings and stay untouched when a key
    // is missing or unusable. The messages below spell those defaults out as 10M and 5, so they
    // must change together with the struct.
    const ZoHostProfile& profile = ZoHostProfile::instance();
    const QString sizeKey = section + QStringLiteral("/max_size");
    if (profile.contains(sizeKey)) {
        const QString text = profile.text(sizeKey);
        if (const auto bytes = parseSize(text))
            maxBytes = *bytes;
        else
            problems->append(QStringLiteral("[%1] max_size %2 of the host profile is not a size "
                                            "(bytes, or a number with K, M or G); 10M applies")
                                 .arg(section, quoted(text)));
    }
    const QString keepKey = section + QStringLiteral("/keep");
    if (profile.contains(keepKey)) {
        const QString text = profile.text(keepKey);
        bool ok = false;
        // ok is false for empty or non-numeric text and for a number beyond int.
        const int n = text.trimmed().toInt(&ok);
        if (ok && n >= 0 && n <= kMaxKeep)
            keep = n;
        else
            problems->append(QStringLiteral("[%1] keep %2 of the host profile is not a number "
                                            "from 0 to %3; 5 applies")
                                 .arg(section, quoted(text))
                                 .arg(kMaxKeep));
    }
}

} // namespace

std::optional<ZoLogSettings::Level> ZoLogSettings::parseLevel(const QString& text)
{
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("debug"))
        return Level::Debug;
    if (t == QLatin1String("info"))
        return Level::Info;
    if (t == QLatin1String("warning"))
        return Level::Warning;
    if (t == QLatin1String("critical"))
        return Level::Critical;
    if (t == QLatin1String("off") || t == QLatin1String("none"))
        return Level::Off;
    return std::nullopt;
}

const char* ZoLogSettings::levelName(Level level)
{
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Critical:
        return "critical";
    case Level::Off:
        // Off shares the final return, which also covers a value outside the enum, so the result
        // is never null.
        break;
    }
    return "off";
}

ZoLogSettings ZoLogSettings::read(QStringList* problems)
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    ZoLogSettings s;

    if (profile.contains(QStringLiteral("log/level"))) {
        const QString text = profile.text(QStringLiteral("log/level"));
        if (const auto level = parseLevel(text))
            s.level = *level;
        else
            problems->append(QStringLiteral("unknown log level %1 in [log] level of the host "
                                            "profile (use %2); info applies")
                                 .arg(quoted(text), QLatin1String(kKnownLevels)));
    }
    // A variable that is set but empty counts as unset. With debug in the profile and an unknown
    // name here, debug stays and one message is added.
    if (!qEnvironmentVariableIsEmpty("ZOAI_LOG_LEVEL")) {
        const QString text = qEnvironmentVariable("ZOAI_LOG_LEVEL");
        if (const auto level = parseLevel(text))
            s.level = *level;
        else
            problems->append(QStringLiteral("unknown log level %1 in ZOAI_LOG_LEVEL (use %2); "
                                            "the level of the host profile applies")
                                 .arg(quoted(text), QLatin1String(kKnownLevels)));
    }

    s.file = profile.filePath(QStringLiteral("log/file"));
    // Needs s.file already read: without a stderr key, lines go to stderr exactly when no file is
    // named.
    s.toStderr = profile.flag(QStringLiteral("log/stderr"), s.file.isEmpty());
    if (profile.contains(QStringLiteral("log/stderr_level"))) {
        const QString text = profile.text(QStringLiteral("log/stderr_level"));
        if (const auto level = parseLevel(text)) {
            // Flag and level are set together; while the flag is false, effectiveStderrLevel()
            // follows s.level, even one taken from the environment.
            s.stderrLevelSet = true;
            s.stderrLevel = *level;
        } else {
            problems->append(QStringLiteral("unknown log level %1 in [log] stderr_level of the "
                                            "host profile (use %2); the log level applies")
                                 .arg(quoted(text), QLatin1String(kKnownLevels)));
        }
    }

    readRotation(QStringLiteral("log"), s.maxBytes, s.keep, problems);

    s.telemetryFile = profile.filePath(QStringLiteral("telemetry/file"));
    readRotation(QStringLiteral("telemetry"), s.telemetryMaxBytes, s.telemetryKeep, problems);
    return s;
}
