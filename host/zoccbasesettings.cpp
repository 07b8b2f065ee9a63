#include "host/zoccbasesettings.h"

#include "host/zohostprofile.h"
#include "host/zosettingsvalue.h"

namespace zort {
namespace zocc {

ZoCCBaseSettings::ZoCCBaseSettings(const QString& group)
    : m_group(group)
{ }

ZoCCBaseSettings::~ZoCCBaseSettings() = default;

QVariant ZoCCBaseSettings::value(const QString& key, const QVariant& def, bool readThrough) const
{
    Q_UNUSED(readThrough);
    return ZoSettingsValue::read(m_group + QLatin1Char('/') + key, def);
}

void ZoCCBaseSettings::setValue(const QString& key, const QVariant& value)
{
    ZoHostProfile::instance().setValue(m_group + QLatin1Char('/') + key, value);
}

} // namespace zocc
} // namespace zort
