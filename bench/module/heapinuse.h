#pragma once

#include <malloc.h>

namespace perf {

/// Bytes the C heap has handed out and not got back, over every thread's arena, large mapped
/// blocks included.
inline double heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

} // namespace perf
