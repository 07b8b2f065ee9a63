#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

class ZOAIHOST_EXPORT ZoxUserAgentUtil
{
public:
    /// [device] hdid2 of the host profile; empty when unset.
    static QString getHDID2();
};
