// The flash writer on the simulated MTD flash: writing and verifying a
// 16 MiB set of images, against a plain copy and compare of the same bytes
// into the same backing file; and the backup and rollback of the whole
// flash, against one plain copy of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_iterations.hpp"
#include "sandbox/sandbox.hpp"

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";
constexpr uint32_t KiB = 1024;

struct FlashAppliance {
    sandbox::Sandbox sb{size_t{1} << 30};
    std::string updater;
    FlashAppliance()
    {
        sandbox::Appliance a;
        a.apply(sb);
        sandbox::FlashLayout f;
        f.parts = {
            {"RedBoot", 1024 * KiB, sandbox::bytes(100 * KiB, 1)},
            {"zImage", 8192 * KiB, sandbox::bytes(600 * KiB, 2)},
            {"rd.gz", 8192 * KiB, sandbox::bytes(700 * KiB, 3)},
            {"vendor", 64 * KiB, sandbox::bytes(1 * KiB, 4)},
            {"RedBoot Config", 64 * KiB, ""},
            {"FIS directory", 64 * KiB, ""},
        };
        sb.flash(f);
        sandbox::Patch patch;
        patch.archive = false;
        patch.packages = false;
        patch.noFlash = false;
        // 16 MiB of images in all.
        patch.files = {{"RedBoot.msys", sandbox::bytes(1000 * KiB, 11)},
                       {"zImage", sandbox::bytes(7700 * KiB, 12)},
                       {"rd.bin", sandbox::bytes(7700 * KiB, 13)},
                       {"vendor", sandbox::bytes(984 * KiB / 16, 14)}};
        updater = patch.build(sb, kPatchDir);
    }
};

FlashAppliance& appliance()
{
    static FlashAppliance a;
    return a;
}

template <typename Run>
void timed(benchmark::State& state, Run run)
{
    FlashAppliance& a = appliance();
    for (auto _ : state) {
        a.sb.clearFlashFaults();
        auto start = std::chrono::steady_clock::now();
        bool ok = run(a);
        auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("run failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

// A group update: no backup, so the run is planning plus erase, write and
// read-back of every image.
void BM_FlashWriteVerify(benchmark::State& state)
{
    timed(state, [](FlashAppliance& a) {
        sandbox::Result r = a.sb.run({a.updater, "-g"});
        if (r.status != 0) {
            std::fprintf(stderr, "%s", r.syslogText().c_str());
        }
        return r.status == 0;
    });
}
BENCHMARK(BM_FlashWriteVerify)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

void BM_FlashWriteVerifyFloor(benchmark::State& state)
{
    timed(state, [](FlashAppliance& a) {
        // The same bytes into the same places of the backing file, then compared.
        sandbox::Result r = a.sb.run(
            {"/bin/sh", "-c",
             "cd /volume1/upd@te && "
             "dd if=RedBoot.msys of=/sim/flash.img bs=64k seek=0 oflag=seek_bytes conv=notrunc 2>/dev/null && "
             "dd if=zImage of=/sim/flash.img bs=64k seek=1048576 oflag=seek_bytes conv=notrunc 2>/dev/null && "
             "dd if=rd.bin of=/sim/flash.img bs=64k seek=9437184 oflag=seek_bytes conv=notrunc 2>/dev/null && "
             "cmp -n 1024000 RedBoot.msys /sim/flash.img && "
             "cmp -n 7884800 zImage /sim/flash.img 0 1048576 && "
             "cmp -n 7884800 rd.bin /sim/flash.img 0 9437184"});
        return r.status == 0;
    });
}
BENCHMARK(BM_FlashWriteVerifyFloor)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

// Backup of every mapped partition (each copy synced, then the record) and
// the rollback of the one partition changed: the first geometry request
// fails, so nothing new is written.
void BM_FlashBackupRollback(benchmark::State& state)
{
    timed(state, [](FlashAppliance& a) {
        a.sb.flashFault("geometry", "*", 1);
        sandbox::Result r = a.sb.run({a.updater});
        return r.status == 20 && r.logged("(UPDTRollBack) KESTMTDErasePartition(");
    });
}
BENCHMARK(BM_FlashBackupRollback)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

// Backup, the writing of every image but the last, which fails, and the
// rollback of every partition that was changed, each read back.
void BM_FlashBackupWriteRollbackAll(benchmark::State& state)
{
    timed(state, [](FlashAppliance& a) {
        a.sb.flashFault("write", "3", "1-3");
        sandbox::Result r = a.sb.run({a.updater});
        return r.status == 20 && r.logged("partitions not restored []");
    });
}
BENCHMARK(BM_FlashBackupWriteRollbackAll)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

// One plain copy of the whole flash, synced.
void BM_FlashBackupRollbackFloor(benchmark::State& state)
{
    timed(state, [](FlashAppliance& a) {
        sandbox::Result r =
            a.sb.run({"/bin/dd", "if=/sim/flash.img", "of=/volume1/flash-copy.img", "bs=1M", "conv=fsync"});
        return r.status == 0;
    });
}
BENCHMARK(BM_FlashBackupRollbackFloor)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
