#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// Device identifiers of the suite, from the host profile's [device] section (empty when unset).
class ZOAIHOST_EXPORT ZoDcInfoCDetail
{
public:
    static QString getHdid(); ///< [device] hdid
    static QString getHdid3(); ///< [device] hdid3
    static QString getUuid(); ///< [device] uuid
};
