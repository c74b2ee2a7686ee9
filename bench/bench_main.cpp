#include <benchmark/benchmark.h>
#include <syslog.h>

#include "sandbox/sandbox.hpp"

// The staging benchmark runs the updater on a simulated appliance, whose
// mounts live in this process's private mount namespace.
int main(int argc, char** argv)
{
    sandbox::enter_private_namespace();
    ::setlogmask(LOG_UPTO(LOG_EMERG));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
