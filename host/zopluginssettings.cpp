/*
 * Turns a stack of group names and a key into one slash-separated profile key, which reads, writes
 * and contains() build the same way, so they meet at the same entry.
 */
#include "host/zopluginssettings.h"

#include "host/zohostprofile.h"
#include "host/zosettingsvalue.h"

namespace zort {

ZoPluginsSettings::ZoPluginsSettings(Scope scope)
    : scope(scope)
{ }

void ZoPluginsSettings::beginGroup(const QString& group)
{
    groups.append(group);
}

void ZoPluginsSettings::endGroup()
{
    // An endGroup() with no open group does nothing.
    if (!groups.isEmpty())
        groups.removeLast();
}

QString ZoPluginsSettings::group() const
{
    return groups.join(QLatin1Char('/'));
}

QString ZoPluginsSettings::profileKey(const QString& key) const
{
    QString k = group();
    if (!k.isEmpty())
        k += QLatin1Char('/');
    k += key;
    // Groups "a" and "b" with key "k" give "a/b/k" in user scope and "system/a/b/k" in system
    // scope.
    return scope == SystemScope ? QLatin1String("system/") + k : k;
}

QVariant ZoPluginsSettings::value(const QString& key, const QVariant& def) const
{
    return ZoSettingsValue::read(profileKey(key), def);
}

void ZoPluginsSettings::setValue(const QString& key, const QVariant& value)
{
    ZoHostProfile::instance().setValue(profileKey(key), value);
}

bool ZoPluginsSettings::contains(const QString& key) const
{
    return ZoHostProfile::instance().contains(profileKey(key));
}

} // namespace zort
