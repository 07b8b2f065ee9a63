#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

namespace zort {

/// The suite's plug-in settings, answered from the host profile: in user scope the value of key
/// inside group "zoaichatclient" is the profile key "zoaichatclient/<key>" (INI section
/// [zoaichatclient]); system scope adds the prefix "system/". setValue() changes the in-memory
/// profile only. Use on one thread at a time (the profile itself is thread-safe).
class ZOAIHOST_EXPORT ZoPluginsSettings
{
public:
    enum Scope { UserScope, SystemScope };

    explicit ZoPluginsSettings(Scope scope = UserScope);

    void beginGroup(const QString& group);
    void endGroup();
    QString group() const;

    /// With a bool default the value is read as a switch ("true"/"1"/"yes"/"on" and their
    /// opposites), with an int default as an integer; otherwise as stored.
    QVariant value(const QString& key, const QVariant& def = {}) const;
    void setValue(const QString& key, const QVariant& value);
    bool contains(const QString& key) const;

private:
    QString profileKey(const QString& key) const;

    Scope scope;
    QStringList groups;
};

} // namespace zort
