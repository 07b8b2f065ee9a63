/*
 * Looks up a profile key and lets the type of the caller's default choose how the stored value is
 * read.
 */
#include "host/zosettingsvalue.h"

#include "host/zohostprofile.h"

namespace ZoSettingsValue {

QVariant read(const QString& profileKey, const QVariant& def)
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    // A missing key hands back def itself, so its type is kept.
    if (!profile.contains(profileKey))
        return def;
    switch (def.type()) {
    case QVariant::Bool:
        return profile.flag(profileKey, def.toBool());
    case QVariant::Int:
        return profile.integer(profileKey, def.toInt());
    default:
        return profile.value(profileKey, def);
    }
}

} // namespace ZoSettingsValue
