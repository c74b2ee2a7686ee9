// Finding the record of an unfinished run when there is no pointer: the
// run's own volume, then every volume of the volume table. Against the
// floor of the run's own volume alone (no volume table), with 8 and 64
// volumes in the table, none of them holding a record.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_iterations.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";

struct Appliance {
    sandbox::Sandbox sb;
    explicit Appliance(int volumes)
    {
        sandbox::Appliance a;
        a.systemPartitionBytes = 0;
        a.apply(sb);
        sandbox::PatchVersion{}.write(sb, kPatchDir);
        std::string table;
        for (int n = 1; n <= volumes; ++n) {
            std::string volume = "/volume" + std::to_string(n);
            if (n > 1) {
                sb.mkdir(volume);
                sb.mkdir(volume + "/photos");
            }
            table += "/dev/vg" + std::to_string(n) + "/lv " + volume + " normal none loc-internal cnr-internal\n";
        }
        if (volumes > 0) {
            sb.write("/run/keststorage/volumetab", table);
        }
    }
};

void BM_RecordSearch(benchmark::State& state)
{
    Appliance a(static_cast<int>(state.range(0)));
    constexpr int kOpens = 100;
    for (auto _ : state) {
        sandbox::Result r = a.sb.call([] {
            UPDTCopyText(gRunSettings.szUpgradeVolume, sizeof gRunSettings.szUpgradeVolume, "/volume1");
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kOpens; ++i) {
                if (UPDTRecordOpen(kPatchDir) != UPDTRecordState::None) {
                    return 1;
                }
            }
            double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kOpens;
            std::printf("%.3f\n", us);
            return 0;
        });
        if (r.status != 0) {
            std::fprintf(stderr, "%s", r.syslogText().c_str());
            state.SkipWithError("the search found something, or failed");
            return;
        }
        state.SetIterationTime(std::stod(r.out) / 1e6);
    }
}
BENCHMARK(BM_RecordSearch)
    ->Arg(0)
    ->Arg(8)
    ->Arg(64)
    ->UseManualTime()
    ->Iterations(bench_iterations(5))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
