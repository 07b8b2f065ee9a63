#include "host/zohostprofile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>
#include <cstdio>
#include <utility>

namespace {

// QSettings' INI reader turns an unquoted value with commas into a QStringList and drops the
// double quotes inside unquoted values, which ruins JSON text such as {"a":1,"b":2}. Such values
// are taken from the file exactly as written instead. Keys are unescaped the way QSettings does
// it (%XX, %UXXXX, backslash as group separator) so that both readings name the same key.
QString unescapeIniKey(const QString& raw)
{
    QString out;
    out.reserve(raw.size());
    // In "a%20b" the two digits give a space and the index moves on by two, to the last digit; the
    // loop's own step then reaches "b". A percent sign without valid digits is kept as it stands.
    for (int i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        if (c == QLatin1Char('\\')) {
            out += QLatin1Char('/');
        } else if (c == QLatin1Char('%') && i + 5 < raw.size()
            && raw.at(i + 1) == QLatin1Char('U')) {
            bool ok = false;
            // The four digits are one UTF-16 unit, so a character outside the basic plane takes
            // two such escapes in a row.
            const ushort u = raw.mid(i + 2, 4).toUShort(&ok, 16);
            if (ok) {
                out += QChar(u);
                i += 5;
            } else {
                out += c;
            }
        } else if (c == QLatin1Char('%') && i + 2 < raw.size()) {
            bool ok = false;
            const ushort u = raw.mid(i + 1, 2).toUShort(&ok, 16);
            if (ok) {
                out += QChar(u);
                i += 2;
            } else {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

QHash<QString, QString> rawUnquotedValues(const QString& path)
{
    QHash<QString, QString> raw;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return raw;
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QString section;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))
            || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = unescapeIniKey(line.mid(1, line.size() - 2).trimmed());
            // QSettings gives keys of this section no prefix, so the section name must be dropped
            // here for the keys to match.
            if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        // Splits at the first equals sign, so the value may contain more of them. A line without
        // one, or with nothing before it, is skipped.
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString value = line.mid(eq + 1).trimmed();
        // A value that begins with a quote is left to QSettings, which handles its quoting and
        // escapes.
        if (value.startsWith(QLatin1Char('"')))
            continue;
        // Without a comma or a quote there is nothing to rescue, and the QSettings reading stands.
        if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"')))
            continue;
        const QString key = unescapeIniKey(line.left(eq).trimmed());
        raw.insert(section.isEmpty() ? key : section + QLatin1Char('/') + key, value);
    }
    return raw;
}

// Values never share string data across threads: every value goes in and comes out as its own
// copy, made under the lock. Implicitly shared Qt strings are safe to hand across threads, but
// race detectors cannot see the reference counting inside an uninstrumented Qt, and the logger
// reads the profile from every thread.
QString deepCopy(const QString& s)
{
    // The constructor with pointer and length allocates a new buffer, where a plain copy would
    // share the old one. A null string stays null.
    return s.isNull() ? QString() : QString(s.unicode(), s.size());
}

QVariant deepCopy(const QVariant& v)
{
    // Text, text lists and byte arrays are rebuilt; other types are passed on unchanged.
    switch (v.type()) {
    case QVariant::String:
        return deepCopy(v.toString());
    case QVariant::StringList: {
        QStringList out;
        const QStringList in = v.toStringList();
        for (const QString& s : in)
            out.append(deepCopy(s));
        return out;
    }
    case QVariant::ByteArray: {
        const QByteArray b = v.toByteArray();
        return QByteArray(b.constData(), b.size());
    }
    default:
        return v;
    }
}

QString joinedText(const QVariant& v)
{
    // A list of several texts would give an empty string from toString(), so the parts are joined:
    // "a" and "b" give "a,b".
    if (v.type() == QVariant::StringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

} // namespace

ZoHostProfile& ZoHostProfile::instance()
{
    // Never destroyed: static objects of the client log (and so read the profile) in their
    // destructors at process exit, in an order nobody controls.
    static ZoHostProfile* profile = new ZoHostProfile;
    return *profile;
}

ZoHostProfile::ZoHostProfile()
{
    // Set but empty means: no profile file (tests run that way).
    if (qEnvironmentVariableIsSet("ZOAI_HOST_PROFILE")) {
        const QString envPath = qEnvironmentVariable("ZOAI_HOST_PROFILE");
        if (!envPath.isEmpty()) {
            // Set before loading, so the path is known even if the load fails, and relative file
            // settings still resolve against its folder.
            pathValue = QFileInfo(envPath).absoluteFilePath();
            if (!load(envPath))
                std::fprintf(stderr,
                    "zoaihost warning host profile %s (ZOAI_HOST_PROFILE) cannot be read\n",
                    qUtf8Printable(pathValue));
        }
        // Once the variable is set, the default file is not tried, even after a failed load.
        return;
    }
    pathValue = defaultPath();
    // A missing default file is normal and gives no warning. Its path is kept all the same, so
    // path() is not empty and the profile does not count as memory-only.
    if (QFileInfo::exists(pathValue) && !load(pathValue))
        std::fprintf(
            stderr, "zoaihost warning host profile %s cannot be read\n", qUtf8Printable(pathValue));
}

QString ZoHostProfile::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QLatin1String("/zoai/host-profile.ini");
}

QVariant ZoHostProfile::value(const QString& key, const QVariant& def) const
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto it = settingValues.constFind(key);
    return it == settingValues.constEnd() ? def : deepCopy(it.value());
}

QString ZoHostProfile::text(const QString& key, const QString& def) const
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto it = settingValues.constFind(key);
    return it == settingValues.constEnd() ? def : deepCopy(joinedText(it.value()));
}

bool ZoHostProfile::flag(const QString& key, bool def) const
{
    // Reads through value(), which locks by itself. The mutex is not recursive, so holding it here
    // would deadlock.
    const QVariant v = value(key);
    if (!v.isValid())
        return def;
    if (v.type() == QVariant::Bool)
        return v.toBool();
    // Numbers come from setValue(); values from the INI file arrive as text and are handled below.
    if (v.type() == QVariant::Int || v.type() == QVariant::LongLong || v.type() == QVariant::UInt)
        return v.toLongLong() != 0;
    const QString t = joinedText(v).trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes")
        || t == QLatin1String("on"))
        return true;
    // A key that is present but empty means false, while a missing key gives the default. Unknown
    // words such as "maybe" also give the default.
    if (t.isEmpty() || t == QLatin1String("false") || t == QLatin1String("0")
        || t == QLatin1String("no") || t == QLatin1String("off"))
        return false;
    return def;
}

int ZoHostProfile::integer(const QString& key, int def) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return def;
    bool ok = false;
    const QString t = joinedText(v).trimmed();
    // Text that is not a whole decimal number, or does not fit an int, gives the default: "12"
    // gives 12, "0x10" and "3000000000" do not convert.
    const int n = t.toInt(&ok, 10);
    return ok ? n : def;
}

bool ZoHostProfile::contains(const QString& key) const
{
    std::unique_lock<std::mutex> lock(mutex);
    return settingValues.contains(key);
}

QStringList ZoHostProfile::childKeys(const QString& section) const
{
    // The slash keeps "domains2/x" out of the section "domains". A deeper key "domains/a/b" is
    // returned as "a/b".
    const QString prefix = section + QLatin1Char('/');
    QStringList names;
    std::unique_lock<std::mutex> lock(mutex);
    for (auto it = settingValues.constBegin(); it != settingValues.constEnd(); ++it) {
        if (it.key().startsWith(prefix))
            names.append(deepCopy(it.key().mid(prefix.size())));
    }
    lock.unlock();
    // The hash has no fixed order; sorting gives callers a stable one. The list is local, so this
    // needs no lock.
    names.sort();
    return names;
}

QString ZoHostProfile::filePath(const QString& key) const
{
    const QString t = text(key).trimmed();
    if (t.isEmpty())
        return {};
    if (QDir::isAbsolutePath(t))
        return QDir::cleanPath(t);
    // Relative paths start at the profile file's folder, not the working directory: "logs/ev.txt"
    // beside /etc/zoai/p.ini gives /etc/zoai/logs/ev.txt. A profile without a path has no such
    // folder, so the result is empty.
    const QString base = path();
    if (base.isEmpty())
        return {};
    return QDir::cleanPath(QFileInfo(base).absolutePath() + QLatin1Char('/') + t);
}

void ZoHostProfile::setValue(const QString& key, const QVariant& v)
{
    const QString k = deepCopy(key);
    const QVariant copy = deepCopy(v);
    std::unique_lock<std::mutex> lock(mutex);
    settingValues.insert(k, copy);
    // Raised after the change and still under the lock. Setting an equal value counts as a change
    // too.
    generationValue.fetch_add(1, std::memory_order_acq_rel);
}

void ZoHostProfile::remove(const QString& key)
{
    std::unique_lock<std::mutex> lock(mutex);
    settingValues.remove(key);
    generationValue.fetch_add(1, std::memory_order_acq_rel);
}

void ZoHostProfile::clear()
{
    std::unique_lock<std::mutex> lock(mutex);
    settingValues.clear();
    // Dropping the path as well makes the profile memory-only: relative file settings no longer
    // resolve, and the registry store stops using its default file.
    pathValue.clear();
    generationValue.fetch_add(1, std::memory_order_acq_rel);
}

bool ZoHostProfile::load(const QString& iniPath)
{
    const QFileInfo info(iniPath);
    if (!info.isFile() || !info.isReadable())
        return false;
    QSettings settings(info.absoluteFilePath(), QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    if (settings.status() != QSettings::NoError)
        return false;

    QHash<QString, QVariant> values;
    const QStringList keys = settings.allKeys();
    for (const QString& key : keys)
        values.insert(deepCopy(key), deepCopy(settings.value(key)));
    const QHash<QString, QString> raw = rawUnquotedValues(info.absoluteFilePath());
    for (auto it = raw.constBegin(); it != raw.constEnd(); ++it)
        values.insert(deepCopy(it.key()), deepCopy(it.value()));

    bool holdsCredentials = false;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (it.key().startsWith(QLatin1String("credentials/")) && !joinedText(it.value()).isEmpty())
            holdsCredentials = true;
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        settingValues = std::move(values);
        pathValue = deepCopy(info.absoluteFilePath());
        generationValue.fetch_add(1, std::memory_order_acq_rel);
    }
    // Deployment secrets belong in a file only its owner can read. Said on stderr because the
    // logger itself is configured from this profile. Never names a value.
#if defined(Q_OS_WIN)
    // Windows has no such file modes (Qt answers "readable by all" for every file); who may read
    // the file is its ACL's business, which is not examined.
    Q_UNUSED(holdsCredentials);
#else
    const QFileDevice::Permissions perms = QFile::permissions(info.absoluteFilePath());
    if (holdsCredentials && (perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther))) {
        std::fprintf(stderr,
            "zoaihost warning host profile %s holds credentials and is readable by "
            "other users (chmod 600 it)\n",
            qUtf8Printable(info.absoluteFilePath()));
    }
#endif
    return true;
}

QString ZoHostProfile::path() const
{
    std::unique_lock<std::mutex> lock(mutex);
    return deepCopy(pathValue);
}
