// How many iterations a benchmark with a fixed count runs: its own count,
// or one in the suite's smoke run (KEST_BENCH_SMOKE set), which only makes
// sure that every benchmark still works.
#pragma once

#include <cstdlib>

inline int bench_iterations(int n)
{
    return std::getenv("KEST_BENCH_SMOKE") != nullptr ? 1 : n;
}
