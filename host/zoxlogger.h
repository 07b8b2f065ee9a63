#pragma once

#include "host/zoaihost_global.h"

#include <QtCore/QString>

/// The suite's logger. Thread-safe: may be called from any thread.
class ZOAIHOST_EXPORT ZoxLogger
{
public:
    static void writeInfo(const QString& category, const QString& message);
    static void writeWarning(const QString& category, const QString& message);
};
