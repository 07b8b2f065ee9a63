/*
 * Looks up one device detail by kind in the host profile and hands the caller a fresh string copy.
 */
#include "host/vmocollect.h"

#include "host/zohostprofile.h"

extern "C" int _vmo_GetCollectDetail(int kind, ZoSysString* out)
{
    if (!out)
        return -1;
    *out = nullptr;
    // Kind 6 reads device/collect_detail_6.
    const QString key = QLatin1String("device/collect_detail_") + QString::number(kind);
    if (!ZoHostProfile::instance().contains(key))
        return 1;
    *out = ZoSysAllocString(ZoHostProfile::instance().text(key));
    // A null allocation is reported as 1, like a missing key.
    return *out ? 0 : 1;
}
