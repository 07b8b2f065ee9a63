/*
 * Answers feature queries from the host profile, trying the hexadecimal key before a named one.
 */
#include "host/vmolite.h"

#include "host/zohostprofile.h"

namespace vmolite {

bool isSupported(int feature)
{
    const ZoHostProfile& profile = ZoHostProfile::instance();
    // The unsigned cast keeps a minus sign out of the key.
    const QString hexKey
        = QLatin1String("features/0x") + QString::number(static_cast<uint>(feature), 16);
    // Testing for presence first lets an explicit false here override intranet=true.
    if (profile.contains(hexKey))
        return profile.flag(hexKey, false);
    if (feature == 0x40000)
        return profile.flag(QStringLiteral("features/intranet"), false);
    return false;
}

} // namespace vmolite
