// A power cut anywhere in the run, on three appliances: the run is cut just
// before each of its file-system changes (in the updater and every program
// it starts) and each of its flash requests, and the same patch is run
// again. The rerun finishes the update; a rerun that fails itself leaves
// the appliance as it was before the first run, and a clean run after it
// finishes. KEST_SWEEP=full cuts at every single change instead of every
// kind of change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "sandbox/flash_fixture.hpp"
#include "sandbox/sweep.hpp"

namespace {

using namespace flashfx;
namespace sw = sandbox::sweep;

std::string mtd_patch(Sandbox& sb, Appliance appliance, size_t rootBytes)
{
    appliance.apply(sb);
    sb.flash(junior());
    Patch patch;
    patch.noFlash = false;
    patch.rootBytes = rootBytes;
    patch.listPayload = true;
    patch.files = sandbox::boot_images();
    return patch.build(sb, kPatchDir);
}

sw::Subject subject(const std::string& name)
{
    sw::Subject s;
    s.name = name;
    if (name == "MtdDecompress") {
        s.build = [](Sandbox& sb) { return mtd_patch(sb, Appliance{}, 256 * KiB); };
    } else if (name == "MtdMove") {
        s.build = [](Sandbox& sb) {
            Appliance a;
            a.volumeBytes = 12 << 20;  // no room to unpack: the archive is moved
            return mtd_patch(sb, a, 2 << 20);
        };
    } else {
        s.emmcDevice = "/dev/sda4";
        s.build = [](Sandbox& sb) {
            sb.write("/.boot-content/zImage", bytes(300 * KiB, 21));
            sb.write("/.boot-content/rd.gz", bytes(400 * KiB, 22));
            sb.write("/.boot-content/vendor", bytes(1 * KiB, 23));
            sb.checksumList("/.boot-content", {"zImage", "rd.gz", "vendor"});
            sb.blockDevice("/dev/sda4", 8 << 20, sb.host("/.boot-content"));
            Appliance a;
            a.emmcBoot = true;
            std::string updater = mtd_patch(sb, a, 256 * KiB);
            // The boot partition keeps its rd.gz: the patch's list carries its line.
            std::string list = sb.read(std::string(kPatchDir) + "/checksum.kest");
            sb.write(std::string(kPatchDir) + "/checksum.kest",
                     list + sandbox::checksumLine(sb.host("/.boot-content/rd.gz"), "rd.gz"));
            return updater;
        };
    }
    return s;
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
    // The failing rerun fails writing rd.gz, every attempt.
    sw::Rerun failing = sw::Rerun::failing(sw::flash_failure("write", "2"));
    std::map<std::string, int> tally;
    std::vector<sw::CutCase> cases = sw::cut_cases(points, false);
    for (size_t i = 0; i < cases.size(); ++i) {
        if (static_cast<int>(i % static_cast<size_t>(shard.of)) != shard.index) {
            continue;
        }
        const sw::CutCase& c = cases[i];
        sw::Outcome o = sw::cut(s, ref, c.point, c.failing ? failing : sw::Rerun::clean());
        ++tally[sw::verdict_name(o.verdict, o.status)];
        EXPECT_TRUE(o.passes()) << s.name << ": cut at " << c.point.label() << (c.failing ? ", failing rerun" : "")
                                << ": " << o.reason << "\n"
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
