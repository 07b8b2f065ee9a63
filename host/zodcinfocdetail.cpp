/*
 * Answers each identifier by a fresh lookup in the host profile, so a changed profile shows at the
 * next call.
 */
#include "host/zodcinfocdetail.h"

#include "host/zohostprofile.h"

QString ZoDcInfoCDetail::getHdid()
{
    return ZoHostProfile::instance().text(QStringLiteral("device/hdid"));
}
QString ZoDcInfoCDetail::getHdid3()
{
    return ZoHostProfile::instance().text(QStringLiteral("device/hdid3"));
}
QString ZoDcInfoCDetail::getUuid()
{
    return ZoHostProfile::instance().text(QStringLiteral("device/uuid"));
}
