#pragma once

// What every benchmark program's main does: the benchmarks run inside a host application object,
// as the module does in the suite.
#include "host/zocoreapplication.h"

#include <benchmark/benchmark.h>

inline int runBenchmarks(int argc, char** argv)
{
    ZoCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
