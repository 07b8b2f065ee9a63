#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

namespace zort {

/// The suite's per-user registry store: values that must survive a restart (the device id under
/// "roamingdevice"/"deviceid"). Backed by an INI file, the profile's [registry] file; without it,
/// the per-user default when the profile comes from a file ($XDG_CONFIG_HOME/zoai/registry.ini;
/// on Windows the registry, HKEY_CURRENT_USER\Software\zoai), or a process-wide in-memory store
/// when the profile is in memory only (tests never write into the user's folders). Keys:
/// "<path>/<key>" for hive 0, "hive<N>/<path>/<key>" otherwise; backslashes in path count as "/".
/// Thread-safe.
class ZOAIHOST_EXPORT ZoHKSoftwareSettings
{
public:
    ZoHKSoftwareSettings(int hive, const QString& path);

    QVariant value(const QString& key, const QVariant& def = {}) const;
    /// Written through at once; false when the store file cannot be written.
    bool setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    /// The store file in use (on Windows possibly the registry key); empty for the in-memory store.
    static QString storeFile();
    /// Forgets the in-memory store (tests).
    static void clearMemoryStore();

private:
    QString storeKey(const QString& key) const;

    QString prefix;
};

} // namespace zort
