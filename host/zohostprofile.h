#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <atomic>
#include <mutex>

/// Process-wide store of every value the host runtime answers from: server domains, switches,
/// cloud configuration, account, device ids, product information, deployment credentials, file
/// locations. Backed by an INI file (docs/host-profile.md lists every key).
///
/// The file is found through the environment variable ZOAI_HOST_PROFILE; when that variable is
/// set but empty there is no file at all (an empty, in-memory profile, as the tests use). When it
/// is unset, the per-user default $XDG_CONFIG_HOME/zoai/host-profile.ini is used if it exists.
///
/// Keys are "section/name". Values are read into memory once by load(); setValue() and remove()
/// change only the memory copy, never the file. Thread-safe: every call may come from any thread.
class ZOAIHOST_EXPORT ZoHostProfile
{
public:
    static ZoHostProfile& instance();

    QVariant value(const QString& key, const QVariant& def = {}) const;
    /// The value as text. A list (what QSettings makes of an unquoted value with commas when the
    /// value did not come from a file) is joined with ",".
    QString text(const QString& key, const QString& def = {}) const;
    /// The value as a switch: "true", "1", "yes", "on" are true; "false", "0", "no", "off" and the
    /// empty text are false; anything else, or a missing key, gives def.
    bool flag(const QString& key, bool def = false) const;
    /// The value as an integer; a missing or non-numeric value gives def.
    int integer(const QString& key, int def = 0) const;
    bool contains(const QString& key) const;
    /// The names (without the section) of every key of section, sorted.
    QStringList childKeys(const QString& section) const;
    /// A file location: absolute values as they are, relative ones against the folder of the
    /// profile file (never the working directory). Empty when the key is missing, or when it is
    /// relative and the profile has no file.
    QString filePath(const QString& key) const;

    void setValue(const QString& key, const QVariant& v); // in memory (tests), not written back
    void remove(const QString& key);
    void clear(); // forget all values (tests)
    /// Replaces all values with the file's. On failure (unreadable or malformed file) the values
    /// stay as they were and false is returned.
    bool load(const QString& iniPath);
    /// The profile file, empty for an in-memory profile.
    QString path() const;

    /// The per-user default location of the profile file.
    static QString defaultPath();

    /// Changes with every setValue(), remove(), clear() and successful load(): readers that keep
    /// values derived from the profile (the logger) compare it to know when to read them again.
    quint64 generation() const { return generationValue.load(std::memory_order_acquire); }

private:
    ZoHostProfile();
    ZoHostProfile(const ZoHostProfile&) = delete;
    ZoHostProfile& operator=(const ZoHostProfile&) = delete;

    mutable std::mutex mutex;
    QHash<QString, QVariant> settingValues;
    QString pathValue;
    std::atomic<quint64> generationValue { 0 };
};
