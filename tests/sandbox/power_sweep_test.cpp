// A power cut anywhere in the run, on three appliances: the run is cut just
// before each of its file-system changes (in the updater and every program
// it starts) and each of its flash requests, and the same patch is run
// again. The rerun finishes the update; a rerun that fails itself leaves
// the appliance as it was before the first run, and a clean run after it
// finishes. Between the cut and the rerun the appliance may also reboot
// (and install the staged system, where the cut run had finished), or the
// patch be unpacked again in place; the failing reruns fail at the first
// partition, at rd.gz, at the first FIS entry and at the last partition
// written. The appliances: MTD flash with the archive unpacked and a volume
// that already holds a checksum file, packages, an index and the sas tool,
// and a second volume that every cut's clean rerun is given instead;
// MTD flash with the archive moved from a patch on another file system and
// zImage growing into rd.gz's space;
// eMMC plus flash. A rerun is cut in its turn too (a double power cut).
// KEST_SWEEP=full cuts at every single change instead of every kind of
// change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "cases/runs.hpp"
#include "judge/durability.hpp"
#include "sandbox/flash_fixture.hpp"

namespace {

using namespace flashfx;
namespace sw = sandbox::sweep;

// The patch of a subject, built into the patch directory (again, when it
// is unpacked anew).
// The MTD appliance that moves the archive has its patch on another file
// system than the volume: the payload goes through the record in two steps.
std::string patch_dir(const std::string& subject)
{
    return subject == "MtdMove" ? "/upd@te" : kPatchDir;
}

std::string build_patch(Sandbox& sb, const std::string& subject)
{
    const std::string dir = patch_dir(subject);
    Patch patch;
    patch.noFlash = false;
    patch.rootBytes = subject == "MtdMove" ? 2 << 20 : 256 * KiB;
    patch.listPayload = true;
    patch.files = subject == "MtdMove" ? sandbox::boot_images(1100 * KiB, 600 * KiB) : sandbox::boot_images();
    std::string updater = patch.build(sb, dir);
    if (subject == "MtdDecompress") {
        // The patch's own list names every file it carries.
        sb.write(dir + "/sas_fw_upgrade_tool", "the patch's sas tool", 0755);
        std::string list = sb.read(dir + "/checksum.kest");
        sb.write(dir + "/checksum.kest",
                 list + sandbox::checksumLine(sb.host(dir + "/sas_fw_upgrade_tool"),
                                              "sas_fw_upgrade_tool"));
    }
    if (subject == "Emmc") {
        // The boot partition keeps its rd.gz: the patch's list carries its line.
        std::string list = sb.read(dir + "/checksum.kest");
        sb.write(dir + "/checksum.kest",
                 list + sandbox::checksumLine(sb.host("/.boot-content/rd.gz"), "rd.gz"));
    }
    return updater;
}

sw::Subject subject(const std::string& name)
{
    sw::Subject s;
    s.name = name;
    s.build = [name](Sandbox& sb) {
        Appliance a;
        if (name == "MtdMove") {
            a.volumeBytes = 12 << 20;  // no room to unpack: the archive is moved
        }
        if (name == "Emmc") {
            sb.write("/.boot-content/zImage", bytes(300 * KiB, 21));
            sb.write("/.boot-content/rd.gz", bytes(400 * KiB, 22));
            sb.write("/.boot-content/vendor", bytes(1 * KiB, 23));
            sb.checksumList("/.boot-content", {"zImage", "rd.gz", "vendor"});
            sb.blockDevice("/dev/sda4", 8 << 20, sb.host("/.boot-content"));
            a.emmcBoot = true;
        }
        if (name == "MtdDecompress") {
            // A second volume in the volume table: its clean reruns are
            // given it (-v), and must find the cut run's record on /volume1.
            a.mounts = "/dev/md0 / ext4 rw,relatime 0 0\n/dev/vg1000/lv /volume1 ext4 rw,relatime 0 0\n"
                       "/dev/vg1001/lv /volume2 ext4 rw,relatime 0 0\n";
        }
        a.apply(sb);
        sb.flash(junior());
        if (name == "MtdDecompress") {
            sb.tmpfs("/volume2", 64 << 20);
            sb.write("/run/keststorage/volumetab",
                     "/dev/vg1000/lv /volume1 normal none loc-internal cnr-internal\n"
                     "/dev/vg1001/lv /volume2 normal none loc-internal cnr-internal\n");
            // What the volume holds under the staged names before any run.
            sb.write("/volume1/checksum.kest", "the volume's earlier list\n");
            sb.write("/volume1/KestUpgradePackages/Earlier.kpk", "an earlier package");
            sb.write("/volume1/KestUpgradeIndexdb.txz", "an earlier index");
            sb.write("/volume1/sas_fw_upgrade_tool", "an earlier sas tool", 0755);
        }
        return build_patch(sb, name);
    };
    if (name == "Emmc") {
        s.emmcDevice = "/dev/sda4";
    }
    s.patchDir = patch_dir(name);
    return s;
}

// The same appliance, the update given its second volume.
sw::Subject on_second_volume(sw::Subject s)
{
    s.volume = "/volume2";
    s.args = {"-v", "/volume2"};
    return s;
}

// A reboot between the cut and the rerun: /tmp and the run's volatile files
// go, and where the cut run had finished, the boot installs the staged
// system.
void reboot(Sandbox& sb, const sw::Subject& s, bool finished)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sb.host("/tmp"), ec)) {
        std::filesystem::remove_all(e.path(), ec);
    }
    if (finished) {
        sw::reboot_into_patch(sb, s, sb.mountPoints());
    }
}

sw::Coverage coverage()
{
    const char* mode = std::getenv("KEST_SWEEP");
    return mode != nullptr && std::string(mode) == "full" ? sw::Coverage::Full : sw::Coverage::Distinct;
}

struct Shard {
    const char* subject;
    int index;
    int of;
};

[[maybe_unused]] void PrintTo(const Shard& s, std::ostream* os)
{
    *os << s.subject << " " << s.index << "/" << s.of;
}

class PowerSweep : public ::testing::TestWithParam<Shard> {};

// Every other kill point is also followed by a rerun that fails (writing
// rd.gz), then by a clean run; the cases are dealt out to the shards.
TEST_P(PowerSweep, RerunFinishesOrRestores)
{
    const Shard& shard = GetParam();
    sw::Subject s = subject(shard.subject);
    sw::Reference ref = sw::record(s);
    ASSERT_EQ(ref.clean.verdict, sw::Verdict::Completed) << "the sweep's patch: " << ref.clean.reason << "\n"
                                                         << ref.clean.detail;
    std::vector<sw::Point> points = sw::kill_points(ref.cutLog, ref.flashCalls, coverage());
    // The failing reruns fail, every attempt, at one of these in turn.
    const std::function<void(Sandbox&)> failures[] = {
        sw::flash_failure("write", "0"),
        sw::flash_failure("write", "2"),
        sw::flash_failure("fis", "*"),
        sw::flash_failure("write", sw::last_written(ref.flashCalls)),
    };
    // The appliance with a second volume: every cut followed once by a run
    // given the other volume (its clean rerun), judged against a clean run
    // there.
    const bool elsewhere = s.name == "MtdDecompress";
    sw::Subject other = on_second_volume(s);
    sw::Reference otherRef;
    if (elsewhere) {
        otherRef = sw::record(other);
        ASSERT_EQ(otherRef.clean.verdict, sw::Verdict::Completed) << otherRef.clean.reason << "\n"
                                                                  << otherRef.clean.detail;
    }
    std::map<std::string, int> tally;
    std::vector<sw::CutCase> cases = sw::cut_cases(points, false);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (static_cast<int>(i % static_cast<size_t>(shard.of)) != shard.index) {
            continue;
        }
        const sw::CutCase& c = cases[i];
        sw::Rerun rerun = c.failing ? sw::Rerun::failing(failures[(i / 2) % 4]) : sw::Rerun::clean();
        std::string between;
        if (elsewhere && !c.failing) {
            rerun.elsewhere = &other;
            rerun.elsewhereRef = &otherRef;
            between = ", rerun given /volume2";
        }
        if (i % 3 == 1) {
            between += ", reboot";
            rerun.between = [&s](Sandbox& sb, bool finished) { reboot(sb, s, finished); };
        } else if (i % 5 == 2) {
            between += ", patch unpacked again";
            rerun.between = [name = s.name](Sandbox& sb, bool) {
                sb.remove(patch_dir(name));
                (void)build_patch(sb, name);
            };
        }
        sw::Outcome o = sw::cut(s, ref, c.point, rerun);
        ++tally[sw::verdict_name(o.verdict, o.status)];
        EXPECT_TRUE(o.passes()) << s.name << ": cut at " << c.point.label() << (c.failing ? ", failing rerun" : "")
                                << between << ": " << o.reason << "\n"
                                << o.detail;
    }
    std::cout << "[sweep] " << s.name << " " << shard.index + 1 << "/" << shard.of << ": " << points.size()
              << " kill points in all;";
    for (const auto& [v, n] : tally) {
        std::cout << " " << v << " " << n << ";";
    }
    std::cout << "\n";
}

constexpr int kShards = 4;

std::vector<Shard> shards()
{
    std::vector<Shard> out;
    for (const char* name : {"MtdDecompress", "MtdMove", "Emmc"}) {
        for (int i = 0; i < kShards; ++i) {
            out.push_back({name, i, kShards});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Appliances, PowerSweep, ::testing::ValuesIn(shards()), [](const auto& info) {
    return std::string(info.param.subject) + "_" + std::to_string(info.param.index + 1);
});

class SecondCut : public ::testing::TestWithParam<const char*> {};

// A double power failure: the rerun after a cut inside the flash update is
// cut in its turn, where it changes each partition first and last; the run
// after it finishes the update, or (every other one) fails and restores
// the appliance, then a clean run finishes. One such first cut per
// appliance, the first the gate's rule picks.
TEST_P(SecondCut, ThirdRunFinishesOrRestores)
{
    sw::Subject s = subject(GetParam());
    sw::Reference ref = sw::record(s);
    ASSERT_EQ(ref.clean.verdict, sw::Verdict::Completed) << ref.clean.reason << "\n" << ref.clean.detail;
    std::vector<sw::Point> firsts = sw::second_cut_sample(sw::kill_points(ref.cutLog, ref.flashCalls, coverage()));
    ASSERT_FALSE(firsts.empty());
    const sw::Point& first = firsts.front();
    sw::Outcome probe = sw::cut(s, ref, first, sw::Rerun::clean(), true);
    ASSERT_TRUE(probe.passes()) << first.label() << ": " << probe.reason << "\n" << probe.detail;
    sw::Rerun failing = sw::Rerun::failing(sw::flash_failure("write", sw::last_written(ref.flashCalls)));
    std::map<std::string, int> tally;
    std::vector<sw::Point> seconds = sw::second_points(probe.cutLog, probe.flashCalls, coverage());
    for (const sw::Point& second : seconds) {
        for (bool failingRun : {false, true}) {
            if (failingRun && !sw::gets_failing_rerun(first, second)) {
                continue;
            }
            sw::Outcome o = sw::cut_twice(s, ref, first, second, failingRun ? failing : sw::Rerun::clean());
            ++tally[sw::verdict_name(o.verdict, o.status)];
            EXPECT_TRUE(o.passes()) << s.name << ": cut at " << first.label() << ", then the rerun at "
                                    << second.label() << (failingRun ? ", failing run" : "") << ": " << o.reason
                                    << "\n"
                                    << o.detail;
        }
    }
    std::cout << "[second cut] " << s.name << ": " << first.label() << ", its rerun cut at " << seconds.size()
              << " places;";
    for (const auto& [v, n] : tally) {
        std::cout << " " << v << " " << n << ";";
    }
    std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Appliances, SecondCut, ::testing::Values("MtdDecompress", "MtdMove", "Emmc"));

class Durability : public ::testing::TestWithParam<const char*> {};

// Every rename onto a name a later boot or run trusts comes after an fsync
// of what is renamed, and is followed by an fsync of its directory.
TEST_P(Durability, RenamesOntoTrustedNamesAreSynced)
{
    sw::Subject s = subject(GetParam());
    sw::Reference ref = sw::record(s);
    ASSERT_EQ(ref.clean.verdict, sw::Verdict::Completed) << ref.clean.reason;
    size_t checked = 0;
    std::vector<std::string> broken =
        sw::durability(ref.cutLog, {s.patchDir + "/*", s.volume + "/*", "/tmpRoot/*", "*/bootmnt/*"}, &checked);
    std::cout << "[durability] " << s.name << ": " << checked << " renames onto trusted names, " << broken.size()
              << " break the rule\n";
    for (const std::string& b : broken) {
        ADD_FAILURE() << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Appliances, Durability, ::testing::Values("MtdDecompress", "MtdMove", "Emmc"));

}  // namespace
