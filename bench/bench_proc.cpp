// Starting and reaping one child with KLIBCProcRun against a plain
// posix_spawn + waitpid of the same program.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <klib/proc.h>

extern char** environ;

namespace {

void BM_ProcRun(benchmark::State& state)
{
    for (auto _ : state) {
        int rc = KLIBCProcRun("/bin/true");
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_ProcRun)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawn(benchmark::State& state)
{
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
        int status = 0;
        waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PosixSpawn)->Unit(benchmark::kMicrosecond);

}  // namespace
