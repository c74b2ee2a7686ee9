// Staging a 256 MiB root archive with decompression through a whole upgrade
// run on the simulated appliance, against the floor of the same work done by
// hand: xz -cd to the same volume plus one CRC-32 pass over the result.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include "bench_iterations.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_settings.h"
#include "updater/shared/updater_record.h"
#include "updater/staging/updater_stage.h"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";

struct Appliance {
    sandbox::Sandbox sb{size_t{2} << 30};
    std::string updater;
    Appliance()
    {
        sandbox::Appliance a;
        a.volumeBytes = size_t{2} << 30;
        a.systemPartitionBytes = size_t{512} << 20;
        a.apply(sb);
        sandbox::Patch patch;
        patch.rootBytes = size_t{256} << 20;
        patch.packages = false;
        updater = patch.build(sb, kPatchDir);
    }
};

Appliance& appliance()
{
    static Appliance a;
    return a;
}

void BM_StageArchiveUpgradeRun(benchmark::State& state)
{
    Appliance& a = appliance();
    for (auto _ : state) {
        a.sb.remove("/volume1/KestUpgrade.tar");
        a.sb.remove("/volume1/checksum.kest");
        auto start = std::chrono::steady_clock::now();
        sandbox::Result r = a.sb.run({a.updater, "-x"});
        auto end = std::chrono::steady_clock::now();
        if (r.status != 0) {
            std::fprintf(stderr, "%s", r.syslogText().c_str());
            state.SkipWithError("the upgrade run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_StageArchiveUpgradeRun)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

// Runs `work` in the appliance and times it there, so that both sides of
// the comparison carry the same (nil) harness overhead.
template <typename Work>
void timed_in_appliance(benchmark::State& state, Work work)
{
    Appliance& a = appliance();
    for (auto _ : state) {
        a.sb.remove("/volume1/KestUpgrade.tar");
        a.sb.remove("/volume1/floor.tar");
        sandbox::Result r = a.sb.call([&] {
            auto start = std::chrono::steady_clock::now();
            int rc = work();
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::printf("%.3f\n", ms);
            return rc;
        });
        if (r.status != 0) {
            std::fprintf(stderr, "%s", r.syslogText().c_str());
            state.SkipWithError("the work failed");
            return;
        }
        state.SetIterationTime(std::stod(r.out) / 1000.0);
    }
}

// UPDTStageArchive alone: decompression with its polling, and the checksum file.
void BM_StageArchive(benchmark::State& state)
{
    timed_in_appliance(state, [] {
        UPDTCopyText(gRunSettings.szUpgradeVolume, sizeof gRunSettings.szUpgradeVolume, "/volume1");
        gRunSettings.alwaysDecompress = true;
        UPDTPatchVersion patch{};
        int code = 0;
        if (::chdir(kPatchDir) != 0 || UPDTGetPatchVersion(kPatchDir, &patch, &code) != 0) {
            return 2;
        }
        // As the run stages: under its record, which the run makes first
        // and closes once everything is in place.
        if (UPDTRecordOpen(kPatchDir) != UPDTRecordState::None || UPDTRecordBegin() != 0) {
            return 3;
        }
        int rc = UPDTStageArchive(kPatchDir, &patch);
        return UPDTRecordClose() == 0 && rc == 0 ? 0 : 1;
    });
}
BENCHMARK(BM_StageArchive)->UseManualTime()->Iterations(bench_iterations(5))->Unit(benchmark::kMillisecond);

// The floor: the same decompression and one CRC-32 pass, by hand.
void BM_StageArchiveFloor(benchmark::State& state)
{
    timed_in_appliance(state, [] {
        return std::system("/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/floor.tar && "
                           "/usr/bin/cksum -o 3 /volume1/floor.tar > /dev/null");
    });
}
BENCHMARK(BM_StageArchiveFloor)->UseManualTime()->Iterations(bench_iterations(5))->Unit(benchmark::kMillisecond);

}  // namespace
