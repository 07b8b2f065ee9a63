/*
 * Reads one whole-number setting from a configuration map, checking the stored type first and the
 * range afterwards.
 */
#include "env/cloudconfigcount.h"

#include <QtCore/QVariant>
#include <algorithm>
#include <cmath>

int cloudConfigCount(const QVariantMap& config, const QString& key, int maxValue, int fallback)
{
    const auto it = config.constFind(key);
    if (it == config.constEnd())
        return fallback;
    // QVariant would turn true into 1 and a list into 0; neither is a count someone configured.
    double value = 0;
    switch (it->userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        value = it->toDouble();
        break;
    case QMetaType::QString: {
        bool ok = false;
        // toLongLong takes whole numbers only: the text "12.5" gives the fallback, while the
        // double 12.5 ends as 12.
        const qlonglong number = it->toString().toLongLong(&ok);
        if (!ok)
            return fallback;
        value = double(number);
        break;
    }
    default:
        return fallback;
    }
    if (!std::isfinite(value) || value < 0)
        return fallback;
    // Compared as double before the cast, because casting a double beyond the range of int is
    // undefined.
    return value >= double(maxValue) ? maxValue : int(value);
}
