#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QByteArray>

/// AES key material of the suite.
class ZOAIHOST_EXPORT ZoAesEncrypt
{
public:
    /// out = length fresh random bytes from the operating system's CSPRNG (getrandom or
    /// /dev/urandom). length must be 16, 24 or 32; otherwise, or when the system source fails,
    /// out is cleared and false is returned.
    static bool generateAesKey(QByteArray& out, int length);
};
