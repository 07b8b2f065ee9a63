#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QList>
#include <QtCore/QStringList>
#include <sched.h>
#include <sys/types.h>

namespace perf {

/// Two fixed CPUs, one for the client (every thread of this process) and one for the service it
/// talks to, so that a figure does not move with where the scheduler happens to put them. Taken
/// from ZOAI_PERF_CPUS ("client,service"), or else the last two CPUs this process may run on;
/// none when fewer than two are allowed. Chosen once per process, before any pinning.
struct CpuPlacement
{
    int client = -1;
    int service = -1;

    bool pinned() const { return client >= 0 && service >= 0; }

    static CpuPlacement choose()
    {
        static const CpuPlacement chosen = firstChoice();
        return chosen;
    }

    /// The calling thread only: what a thread or a process it starts next inherits.
    static bool pinThisThread(int cpu)
    {
        const cpu_set_t set = only(cpu);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }

    /// Every thread of this process as it is now; threads they start later inherit it.
    static bool pinProcess(int cpu)
    {
        const cpu_set_t set = only(cpu);
        const QStringList tasks
            = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        bool all = !tasks.isEmpty();
        for (const QString& task : tasks)
            all = sched_setaffinity(pid_t(task.toInt()), sizeof set, &set) == 0 && all;
        return all;
    }

private:
    static CpuPlacement firstChoice()
    {
        CpuPlacement placement;
        const QList<QByteArray> asked = qgetenv("ZOAI_PERF_CPUS").split(',');
        if (asked.size() == 2) {
            bool clientOk = false;
            bool serviceOk = false;
            placement.client = asked[0].trimmed().toInt(&clientOk);
            placement.service = asked[1].trimmed().toInt(&serviceOk);
            return clientOk && serviceOk ? placement : CpuPlacement {};
        }
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return placement;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && placement.client < 0; --cpu) {
            if (!CPU_ISSET(cpu, &allowed))
                continue;
            if (placement.service < 0)
                placement.service = cpu;
            else
                placement.client = cpu;
        }
        return placement.pinned() ? placement : CpuPlacement {};
    }

    static cpu_set_t only(int cpu)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return set;
    }
};

} // namespace perf
