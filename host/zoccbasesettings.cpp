/*
 * Maps a settings group and key onto one host profile path, used alike for reading and writing.
 * Group "common" with key "usingVmosidEnabled" becomes common/usingVmosidEnabled.
 */
#include "host/zoccbasesettings.h"

#include "host/zohostprofile.h"
#include "host/zosettingsvalue.h"

namespace zort {
namespace zocc {

ZoCCBaseSettings::ZoCCBaseSettings(const QString& group)
    : groupValue(group)
{ }

ZoCCBaseSettings::~ZoCCBaseSettings() = default;

QVariant ZoCCBaseSettings::value(const QString& key, const QVariant& def, bool readThrough) const
{
    Q_UNUSED(readThrough);
    // The default goes along because its type decides how the stored text is read.
    return ZoSettingsValue::read(groupValue + QLatin1Char('/') + key, def);
}

void ZoCCBaseSettings::setValue(const QString& key, const QVariant& value)
{
    ZoHostProfile::instance().setValue(groupValue + QLatin1Char('/') + key, value);
}

} // namespace zocc
} // namespace zort
