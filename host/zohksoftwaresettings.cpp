#include "host/zohksoftwaresettings.h"

#include "host/zohostprofile.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <mutex>

namespace zort {

namespace {

// The mutex guards the hash and also serialises this class's use of the INI file.
struct Store
{
    std::mutex mutex;
    QHash<QString, QVariant> memory;
};

Store& store()
{
    static Store* s = new Store; // never destroyed: callers may run during exit
    return *s;
}

#if defined(Q_OS_WIN)
// The per-user default on Windows is the registry itself, as the suite keeps it.
const char kRegistryKey[] = "HKEY_CURRENT_USER\\Software\\zoai";

bool isRegistry(const QString& file)
{
    return file == QLatin1String(kRegistryKey);
}
#else
bool isRegistry(const QString&)
{
    return false;
}
#endif

QSettings::Format formatOf(const QString& file)
{
    return isRegistry(file) ? QSettings::NativeFormat : QSettings::IniFormat;
}

} // namespace

ZoHKSoftwareSettings::ZoHKSoftwareSettings(int hive, const QString& path)
{
    QString p = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    // With hive 0, "\Software\App\" becomes "Software/App"; with hive 2 it becomes
    // "hive2/Software/App". Outer slashes are gone by now, so storeKey() can join with a single
    // one.
    prefix = hive == 0 ? p : QStringLiteral("hive%1/").arg(hive) + p;
}

QString ZoHKSoftwareSettings::storeKey(const QString& key) const
{
    return prefix.isEmpty() ? key : prefix + QLatin1Char('/') + key;
}

QString ZoHKSoftwareSettings::storeFile()
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    QString configured = profile.filePath(QStringLiteral("registry/file"));
    if (!configured.isEmpty())
        return configured;
    if (profile.path().isEmpty())
        return {};
#if defined(Q_OS_WIN)
    return QLatin1String(kRegistryKey);
#else
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QLatin1String("/zoai/registry.ini");
#endif
}

void ZoHKSoftwareSettings::clearMemoryStore()
{
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.memory.clear();
}

QVariant ZoHKSoftwareSettings::value(const QString& key, const QVariant& def) const
{
    const QString file = storeFile();
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (file.isEmpty())
        return s.memory.value(storeKey(key), def);
    QSettings settings(file, formatOf(file));
    settings.setIniCodec("UTF-8");
    return settings.value(storeKey(key), def);
}

bool ZoHKSoftwareSettings::setValue(const QString& key, const QVariant& value)
{
    const QString file = storeFile();
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (file.isEmpty()) {
        s.memory.insert(storeKey(key), value);
        return true;
    }
    if (!isRegistry(file))
        QDir().mkpath(QFileInfo(file).absolutePath());
    QSettings settings(file, formatOf(file));
    settings.setIniCodec("UTF-8");
    settings.setValue(storeKey(key), value);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

void ZoHKSoftwareSettings::remove(const QString& key)
{
    const QString file = storeFile();
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (file.isEmpty()) {
        s.memory.remove(storeKey(key));
        return;
    }
    QSettings settings(file, formatOf(file));
    settings.setIniCodec("UTF-8");
    settings.remove(storeKey(key));
    settings.sync();
}

} // namespace zort
