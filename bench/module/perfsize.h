#pragma once

#include <QtCore/QtGlobal>

namespace perf {

/// True in a smoke run (ZOAI_PERF_SMOKE set and not "0"): every figure on a small size, once, to
/// show that it is still measured; its values mean nothing.
inline bool smoke()
{
    const QByteArray value = qgetenv("ZOAI_PERF_SMOKE");
    return !value.isEmpty() && value != "0";
}

/// The full size of a figure, or its smoke size.
inline int pick(int full, int smokeSize)
{
    return smoke() ? smokeSize : full;
}

} // namespace perf
