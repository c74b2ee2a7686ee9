// kest-rehearse against what it rehearses: the clean rehearsal of a patch
// with 16 MiB of boot images and a 64 MiB root archive, against one plain
// sandboxed run of the same updater on the same appliance as the front end
// runs it (the upgrade, then -a on the recover patch), the appliance built
// afresh as every case of a rehearsal builds its own. And the power-cut
// rehearsal of the demo's patch (each cut followed by a clean rerun, every
// other one also by a failing rerun and a clean run; the clean run counted)
// in cases per second, one and two at a time; and its average case over
// one plain run of the demo's patch, the ratio the rehearsal's cost is
// held to.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "gate/rehearse.hpp"
#include "bench_iterations.hpp"
#include "sandbox/sandbox.hpp"

namespace {

// The MTD-only example with partitions large enough for 16 MiB of images,
// and a volume for the archive unpacked.
constexpr const char* kLarge = R"(model kestrel_arm64_ks918
erase-size 64K
partition RedBoot          base=0x0000000 size=256K length=100K
partition zImage           base=0x0040000 size=8M   length=600K
partition rd.gz            base=0x0840000 size=8M   length=700K
partition vendor           base=0x1040000 size=64K  length=1K
partition "RedBoot Config" base=0x1050000 size=64K  length=4K
partition "FIS directory"  base=0x1060000 size=64K
system size=128M raid=yes
volume /volume1 size=512M
)";

struct Patches {
    sandbox::Sandbox scratch;
    std::string large;   // 16 MiB of boot images, a 64 MiB root archive
    std::string demo;    // the demo's patch
    std::string appliance;
    Patches()
    {
        auto build = [this](const std::string& dir, size_t root, size_t image) {
            sandbox::Patch p;
            p.noFlash = false;
            p.rootBytes = root;
            p.listPayload = true;
            p.files = sandbox::boot_images(image, image);
            p.build(scratch, dir);
            return scratch.host(dir);
        };
        large = build("/large", size_t{64} << 20, (size_t{8} << 20) - (64 << 10));
        demo = build("/demo", size_t{4} << 20, 800 << 10);
        scratch.write("/large.appliance", kLarge);
        appliance = scratch.host("/large.appliance");
    }
};

Patches& patches()
{
    static Patches p;
    return p;
}

int tool(const std::vector<std::string>& args)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        int nul = ::open("/dev/null", O_WRONLY);
        ::dup2(nul, 1);
        ::dup2(nul, 2);
        std::vector<char*> argv = {const_cast<char*>("kest-rehearse")};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(KEST_REHEARSE_BINARY, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One plain run of `patchDir`'s updater on `appliance` (the default one
// when ""), its appliance built afresh and taken down as each case's is;
// its seconds, or a negative number when it failed.
double plain_run(const std::string& patchDir, const std::string& appliance)
{
    rehearse::Options o;
    o.patchDir = patchDir;
    o.appliance = appliance;
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    {
        auto sb = std::make_unique<sandbox::Sandbox>(size_t{1} << 30);
        std::string updater = rehearse::build_appliance(*sb, o);
        sandbox::Result r = sb->run({updater});
        sb->mountDevice("/dev/md0", "/mnt");
        sandbox::Result a = sb->run({updater, "-a", "/mnt"});
        sb->unmount("/mnt");
        status = r.status != 0 ? r.status : a.status;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return status == 0 ? s : -1;
}

bool smoke()
{
    return std::getenv("KEST_BENCH_SMOKE") != nullptr;
}

// The rehearsal of `family` on the demo's patch at `jobs`: its seconds and
// the cases its report says ran, or a negative number of seconds.
std::pair<double, double> rehearse_demo(const char* family, int jobs)
{
    Patches& p = patches();
    std::string json = p.scratch.host("/report.json");
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {p.demo, family, "--jobs", std::to_string(jobs), "--json", json};
    if (smoke()) {
        args.insert(args.end(), {"--shard", "1/3"});
    }
    int rc = tool(args);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The speed is measured whatever the verdicts (1: a case FAILED).
    if (rc != 0 && rc != 1) {
        return {-1, 0};
    }
    std::string report = p.scratch.read("/report.json");
    size_t at = report.find("\"run\":", report.find("\"summary\""));
    return {s, at == std::string::npos ? 0 : std::stod(report.substr(at + 6))};
}

// The smoke run only makes sure a rehearsal still runs and reports: the
// flash faults are its short family, and a third of them (a shard) do.
const char* family()
{
    return smoke() ? "--faults" : "--power-cuts";
}

void BM_PlainRun(benchmark::State& state)
{
    Patches& p = patches();
    for (auto _ : state) {
        double s = plain_run(p.large, p.appliance);
        if (s < 0) {
            state.SkipWithError("the plain run failed");
            return;
        }
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_PlainRun)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

void BM_RehearseClean(benchmark::State& state)
{
    Patches& p = patches();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int rc = tool({p.large, "--appliance", p.appliance, "--jobs", "1"});
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) {
            state.SkipWithError("the rehearsal failed");
            return;
        }
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_RehearseClean)->UseManualTime()->Iterations(bench_iterations(3))->Unit(benchmark::kMillisecond);

// The whole --power-cuts rehearsal of the demo's patch; cases per second
// from its report.
void BM_RehearsePowerCuts(benchmark::State& state)
{
    for (auto _ : state) {
        auto [s, cases] = rehearse_demo(family(), static_cast<int>(state.range(0)));
        if (s < 0) {
            state.SkipWithError("the rehearsal did not run");
            return;
        }
        state.counters["cases"] = cases;
        state.counters["cases_per_second"] = cases / s;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_RehearsePowerCuts)->Arg(1)->Arg(2)->UseManualTime()->Iterations(bench_iterations(1))->Unit(benchmark::kSecond);

// What a case costs against what it rehearses, in one run: the average
// case of the demo's --power-cuts rehearsal, one at a time (the clean run
// counted), over one plain run of the demo's patch on the same appliance
// (the best of three, the machine at its quietest; one in the smoke run). The
// floor is 1: each case runs the updater at least once.
void BM_RehearseCaseRatio(benchmark::State& state)
{
    Patches& p = patches();
    for (auto _ : state) {
        double plain = -1;
        for (int i = 0; i < bench_iterations(3); ++i) {
            double s = plain_run(p.demo, "");
            if (s < 0) {
                state.SkipWithError("the plain run failed");
                return;
            }
            plain = plain < 0 ? s : std::min(plain, s);
        }
        auto [s, cases] = rehearse_demo(family(), 1);
        if (s < 0 || cases == 0) {
            state.SkipWithError("the rehearsal did not run");
            return;
        }
        state.counters["plain_ms"] = plain * 1000;
        state.counters["case_ms"] = s / cases * 1000;
        state.counters["ratio"] = s / cases / plain;
        state.counters["cases"] = cases;
        state.SetIterationTime(s);
    }
}
BENCHMARK(BM_RehearseCaseRatio)->UseManualTime()->Iterations(bench_iterations(1))->Unit(benchmark::kSecond);

}  // namespace
