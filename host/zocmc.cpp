#include "host/zocmc.h"

#include "host/zohostprofile.h"
#include "host/zohostsetup.h"

namespace zort {
namespace zocmc {

namespace {
QString valueKey(const QString& group, const QString& key)
{
    return QLatin1String("zocmc/") + group + QLatin1Char('.') + key;
}
} // namespace

bool support(const QString& name)
{
    if (name.isEmpty())
        return false;
    return ZoHostProfile::instance().flag(QLatin1String("zocmc/") + name, false);
}

QString value(const QString& group, const QString& key)
{
    return ZoHostProfile::instance().text(valueKey(group, key));
}

bool boolValue(const QString& group, const QString& key, bool* ok)
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    const QString k = valueKey(group, key);
    // Tell a real "false" from a missing or unreadable value through the two defaults.
    const bool asTrue = profile.flag(k, true);
    const bool asFalse = profile.flag(k, false);
    const bool valid = profile.contains(k) && asTrue == asFalse;
    if (ok)
        *ok = valid;
    const bool on = valid && asTrue;
    // Asked when the long connection is first needed: its 401 would otherwise come unexplained.
    if (!on && group == QLatin1String("AiPushBizSdk") && key == QLatin1String("registerAuthInfo"))
        ZoHostSetup::onPushRegistrationOff();
    return on;
}

} // namespace zocmc
} // namespace zort
