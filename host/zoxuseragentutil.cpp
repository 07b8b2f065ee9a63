/*
 * Looks one device value up in the host profile at every call.
 */
#include "host/zoxuseragentutil.h"

#include "host/zohostprofile.h"

QString ZoxUserAgentUtil::getHDID2()
{
    return ZoHostProfile::instance().text(QStringLiteral("device/hdid2"));
}
