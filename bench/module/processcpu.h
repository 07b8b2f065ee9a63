#pragma once

#include <sys/resource.h>
#include <time.h>

namespace perf {

/// CPU time of the whole process (every thread of it) and its context switches so far. The
/// services a figure is measured against run in processes or threads of their own, so that this
/// is the client's cost.
struct ProcessCpu
{
    double ns = 0;
    double switches = 0;

    static ProcessCpu now()
    {
        ProcessCpu cpu;
        timespec t {};
        if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) == 0)
            cpu.ns = double(t.tv_sec) * 1e9 + double(t.tv_nsec);
        rusage usage {};
        if (getrusage(RUSAGE_SELF, &usage) == 0)
            cpu.switches = double(usage.ru_nvcsw) + double(usage.ru_nivcsw);
        return cpu;
    }

    ProcessCpu operator-(const ProcessCpu& earlier) const
    {
        return ProcessCpu { ns - earlier.ns, switches - earlier.switches };
    }
    ProcessCpu& operator+=(const ProcessCpu& more)
    {
        ns += more.ns;
        switches += more.switches;
        return *this;
    }
};

} // namespace perf
