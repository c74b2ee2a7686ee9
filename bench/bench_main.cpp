#include <benchmark/benchmark.h>
#include <syslog.h>

#include <cstdio>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace {

// The console report, and whether any benchmark ended in an error: a
// benchmark that stops working must fail the suite's smoke run, not print
// a figure of nothing.
class CheckingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed_ = true;
                std::fprintf(stderr, "benchmark %s failed: %s\n", run.benchmark_name().c_str(),
                             run.error_message.c_str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    [[nodiscard]] bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

}  // namespace

// The staging benchmark runs the updater on a simulated appliance, whose
// mounts live in this process's private mount namespace.
int main(int argc, char** argv)
{
    sandbox::enter_private_namespace();
    ::setlogmask(LOG_UPTO(LOG_EMERG));
    benchmark::Initialize(&argc, argv);
    CheckingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
