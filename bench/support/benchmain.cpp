// Google Benchmark main for the benchmark programs.
#include "benchrun.h"

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
