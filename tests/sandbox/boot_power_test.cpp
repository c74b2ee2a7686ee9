// Power cuts and failures at every step of the flash update, and what the
// next run makes of the medium: it completes the update, or it puts back
// the flash exactly as it was before the first run touched it. Never a
// mixture, and never the half-written state as the "good" copy.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "format/mtd_table.hpp"
#include "format/state.hpp"
#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace flashfx;

constexpr const char* kRecovery = "The boot images could not be restored.";

struct Geometry {
    unsigned long long offset = 0;
    unsigned long long size = 0;
};

std::vector<Geometry> geometry(const Sandbox& sb)
{
    std::vector<Geometry> out;
    for (const kestsim::MtdPartition& p : kestsim::parse_mtd_table(sb.read(kestsim::state::kTable))) {
        out.resize(std::max<size_t>(out.size(), static_cast<size_t>(p.number) + 1));
        out[static_cast<size_t>(p.number)] = {p.offset, p.size};
    }
    return out;
}

void resize_images(Appliance&, Patch&, Images& im)
{
    im.zImage = bytes(1100 * KiB, 12);  // two erase blocks more than zImage has
    im.rd = bytes(600 * KiB, 13);       // rd.gz gives them and moves
}

// Every partition holds its new image, the FIS directory describes exactly
// what the kernel's table says, nothing overlaps, and the partition the
// update does not own is as it was.
void expect_new_medium(const Appl& a, const std::string& configBefore)
{
    const std::string images[] = {a.images.redboot, a.images.zImage, a.images.rd, a.images.vendor};
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor"};
    std::vector<Geometry> g = geometry(a.sb);
    ASSERT_EQ(g.size(), 6u);
    for (int n = 0; n < 4; ++n) {
        EXPECT_TRUE(starts_with_image(a.sb.flashPartition(n), images[n])) << names[n];
        Fis f = fis_entry(a.sb, names[n]);
        EXPECT_EQ(f.base, g[static_cast<size_t>(n)].offset) << names[n];
        EXPECT_EQ(f.size, g[static_cast<size_t>(n)].size) << names[n];
        EXPECT_EQ(f.length, images[n].size()) << names[n];
    }
    for (size_t i = 0; i < g.size(); ++i) {
        for (size_t k = i + 1; k < g.size(); ++k) {
            EXPECT_TRUE(g[i].offset + g[i].size <= g[k].offset || g[k].offset + g[k].size <= g[i].offset)
                << "mtd" << i << " and mtd" << k << " overlap";
        }
    }
    EXPECT_EQ(a.sb.flashPartition(4), configBefore) << "RedBoot Config is not the update's";
}

struct Kill {
    const char* name;
    const char* op;
    const char* device;
    const char* nth;
    bool resize;
};

[[maybe_unused]] void PrintTo(const Kill& k, std::ostream* os)
{
    *os << k.name;
}

// mtd0 RedBoot, mtd1 zImage, mtd2 rd.gz, mtd3 vendor, mtd5 the FIS
// directory. FIS entry requests come in row order: RedBoot, zImage, rd.gz,
// vendor.
const Kill kKills[] = {
    {"BackupFirstCopy", "kill-ddread", "0", "1", false},
    {"BackupMiddleOfRd", "kill-ddread", "2", "10", false},
    {"BackupLastCopy", "kill-ddread", "5", "1", false},
    {"GeometryOfBootLoader", "kill-geometry", "0", "1", false},
    {"EraseOfBootLoader", "kill-erase", "0", "1", false},
    {"SecondEraseOfZImage", "kill-erase", "1", "2", false},
    {"EraseOfRd", "kill-erase", "2", "1", false},
    {"EraseOfVendor", "kill-erase", "3", "1", false},
    {"FirstWriteOfBootLoader", "kill-write", "0", "1", false},
    {"MiddleOfZImage", "kill-write", "1", "25", false},
    {"MiddleOfRd", "kill-write", "2", "30", false},
    {"WriteOfVendor", "kill-write", "3", "1", false},
    {"FisEntryOfBootLoader", "kill-fis", "*", "1", false},
    {"FisEntryOfZImage", "kill-fis", "*", "2", false},
    {"FisEntryOfRd", "kill-fis", "*", "3", false},
    {"FisEntryOfVendor", "kill-fis", "*", "4", false},
    {"ResizeBackup", "kill-ddread", "1", "3", true},
    {"ResizeGeometryOfZImage", "kill-geometry", "1", "1", true},
    {"ResizeMiddleOfZImage", "kill-write", "1", "60", true},
    {"ResizeFisEntryOfZImage", "kill-fis", "*", "2", true},
    {"ResizeGeometryOfRd", "kill-geometry", "2", "1", true},
    {"ResizeEraseOfMovedRd", "kill-erase", "2", "1", true},
    {"ResizeFirstWriteOfMovedRd", "kill-write", "2", "1", true},
    {"ResizeFisEntryOfRd", "kill-fis", "*", "3", true},
};

class PowerCut : public ::testing::TestWithParam<Kill> {};

// Killed at the step, then the same patch run again.
TEST_P(PowerCut, RerunCompletesTheUpdate)
{
    const Kill& k = GetParam();
    Appl a;
    setup(a, junior(), k.resize ? resize_images : std::function<void(Appliance&, Patch&, Images&)>{});
    std::string config = a.sb.flashPartition(4);
    a.sb.flashFault(k.op, k.device, k.nth);
    Result killed = a.sb.run({a.updater});
    ASSERT_EQ(killed.status, -9) << "the run was not cut at " << k.name << "\n" << killed.syslogText();
    a.sb.clearFlashFaults();
    Result rerun = a.sb.run({a.updater});
    ASSERT_EQ(rerun.status, 0) << rerun.syslogText();
    expect_new_medium(a, config);
    EXPECT_FALSE(a.sb.exists(std::string("/volume1/kestb@ckup"))) << "the backup goes once the run succeeded";
}

// Killed at the step, then a run of the same patch that itself fails
// writing: it restores the flash of before the first run, not the
// half-written one it found.
TEST_P(PowerCut, FailingRerunRestoresTheMediumOfBeforeTheFirstRun)
{
    const Kill& k = GetParam();
    Appl a;
    setup(a, junior(), k.resize ? resize_images : std::function<void(Appliance&, Patch&, Images&)>{});
    a.sb.flashFault(k.op, k.device, k.nth);
    Result killed = a.sb.run({a.updater});
    ASSERT_EQ(killed.status, -9) << killed.syslogText();
    a.sb.clearFlashFaults();
    a.sb.flashFault("write", "2", "1-3");  // every attempt at rd.gz fails
    Result rerun = a.sb.run({a.updater});
    EXPECT_EQ(rerun.status, 20) << rerun.syslogText();
    EXPECT_EQ(rerun.progress, "P:-20:      ");
    EXPECT_TRUE(a.sb.flashState() == a.before) << "the flash is not the one of before the first run";
    EXPECT_FALSE(rerun.logged("UPDTRollBack() fail")) << rerun.syslogText();
    EXPECT_EQ(rerun.message.find(kRecovery), std::string::npos);
    EXPECT_FALSE(a.sb.exists(std::string("/volume1/kestb@ckup")));
}

INSTANTIATE_TEST_SUITE_P(Flash, PowerCut, ::testing::ValuesIn(kKills),
                         [](const auto& info) { return std::string(info.param.name); });

struct RollbackFault {
    const char* name;
    const char* op;
    const char* device;
    const char* nth;
    const char* unrestored;
};

[[maybe_unused]] void PrintTo(const RollbackFault& f, std::ostream* os)
{
    *os << f.name;
}

// The forward update fails at rd.gz; the rollback then meets a fault of its
// own. zImage was erased in two requests and written in 50 before that.
const RollbackFault kRollbackFaults[] = {
    {"EraseOfZImage", "erase", "1", "3+", "zImage"},
    {"WriteOfZImage", "write", "1", "51+", "zImage"},
    {"GeometryOfRd", "geometry", "2", "2+", "rd.gz"},
};

class RollbackFails : public ::testing::TestWithParam<RollbackFault> {};

TEST_P(RollbackFails, BackupIsKeptAndTheNextRunRepairs)
{
    const RollbackFault& f = GetParam();
    Appl a;
    setup(a, junior());
    std::string config = a.sb.flashPartition(4);
    a.sb.flashFault("write", "2", "1-3");
    a.sb.flashFault(f.op, f.device, f.nth);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(r.logged("UPDTRollBack() fail"));
    EXPECT_TRUE(r.logged(std::string("partitions not restored [") + f.unrestored + "]")) << r.syslogText();
    EXPECT_NE(r.message.find(kRecovery), std::string::npos) << r.message;
    EXPECT_TRUE(a.sb.exists(std::string("/volume1/kestb@ckup/manifest"))) << "the last good copy must stay";

    // The next run completes the update from the kept backup.
    a.sb.clearFlashFaults();
    Result next = a.sb.run({a.updater});
    ASSERT_EQ(next.status, 0) << next.syslogText();
    EXPECT_TRUE(next.logged("keeping the flash backup of an unfinished update"));
    expect_new_medium(a, config);
}

TEST_P(RollbackFails, NextRunThatFailsRestoresTheFirstMedium)
{
    const RollbackFault& f = GetParam();
    Appl a;
    setup(a, junior());
    a.sb.flashFault("write", "2", "1-3");
    a.sb.flashFault(f.op, f.device, f.nth);
    Result r = a.sb.run({a.updater});
    ASSERT_EQ(r.status, 20) << r.syslogText();
    a.sb.clearFlashFaults();
    a.sb.flashFault("write", "3", "1-3");  // now vendor cannot be written
    Result next = a.sb.run({a.updater});
    EXPECT_EQ(next.status, 20) << next.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_FALSE(a.sb.exists(std::string("/volume1/kestb@ckup")));
}

INSTANTIATE_TEST_SUITE_P(Flash, RollbackFails, ::testing::ValuesIn(kRollbackFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The rollback restores what the run changed and nothing else: partitions
// the run never reached are not even erased, and each restored one is read
// back.
TEST(BootRollback, RestoresOnlyTheChangedPartitions)
{
    Appl a;
    setup(a, junior());
    a.sb.flashFault("write", "1", "1-3");  // zImage fails: RedBoot was the only one written
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_TRUE(r.logged("restored partitions [FIS directory, RedBoot, zImage], partitions not restored []")) << r.syslogText();
    std::string calls = a.sb.flashCalls();
    EXPECT_EQ(calls.find("erase 2 "), std::string::npos) << "rd.gz was never touched";
    EXPECT_EQ(calls.find("erase 3 "), std::string::npos) << "vendor was never touched";
    EXPECT_TRUE(r.logged("(UPDTRollBack) KESTMTDErasePartition(/dev/mtd0)"));
    EXPECT_TRUE(r.logged("restored partitions"));
}

// A restored partition whose read-back does not match is restored again.
TEST(BootRollback, RestoredPartitionIsReadBackAndRetried)
{
    Appl a;
    setup(a, junior());
    a.sb.flashFault("write", "1", "1-3");
    a.sb.flashFault("verifycorrupt", "0", "16");  // after the 15 reads of the forward check
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
}

// The command lines logged before dd runs, as the appliance's engineers know
// them.
TEST(BootRollback, DdCommandLinesAreLoggedQuoted)
{
    Appl a;
    setup(a, junior());
    a.sb.flashFault("write", "1", "1-3");
    Result r = a.sb.run({a.updater});
    EXPECT_TRUE(r.logged("command=[/bin/dd if=\"/dev/mtd0\" of=\"/volume1/kestb@ckup/mtd_RedBoot\" bs=16384]"))
        << r.syslogText();
    EXPECT_TRUE(r.logged("command=[/bin/dd if=\"/volume1/kestb@ckup/mtd_zImage\" of=\"/dev/mtd1\" bs=131072]"));
}

// Planning failures stop before anything is erased, and without a
// rollback: there is nothing to put back.
struct PlanFailure {
    const char* name;
    std::function<void(Appliance&, Patch&, Images&)> images;
    std::function<void(Appl&)> after;  // changes to the prepared appliance
    int status;
    const char* log;
};

[[maybe_unused]] void PrintTo(const PlanFailure& f, std::ostream* os)
{
    *os << f.name;
}

// Rewrites one 32-bit field of FIS directory entry `k` in the chip.
void set_fis_field(Appl& a, int k, int field, uint32_t value)
{
    std::string chip = a.sb.read("/sim/flash.img");
    size_t at = 0x260000 + static_cast<size_t>(k) * 256 + static_cast<size_t>(field);
    for (int i = 0; i < 4; ++i) {
        chip[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    a.sb.write("/sim/flash.img", chip, 0600);
}

const PlanFailure kPlanFailures[] = {
    {"ImagesExceedTheFlash", [](Appliance&, Patch&, Images& im) { im.rd = bytes(1800 * KiB, 13); }, {}, 19,
     "the binary size exceeds flash size limit"},
    {"NoPartitionCanGiveEnough",
     [](Appliance&, Patch&, Images& im) {
         im.zImage = bytes(1100 * KiB, 12);
         im.rd = bytes(950 * KiB, 13);
     },
     {}, 19, "negative balance"},
    {"FixedPartitionImageTooLarge", [](Appliance&, Patch&, Images& im) { im.vendor = bytes(100 * KiB, 14); }, {}, 19,
     "the image of [vendor] exceeds its partition"},
    {"MovedPartitionWithoutImage", [](Appliance&, Patch&, Images& im) { im.zImage = bytes(1100 * KiB, 12); },
     [](Appl& a) { a.sb.remove(std::string(kPatchDir) + "/rd.bin"); }, 19,
     "file [rd.bin] is needed to move [rd.gz] but is not in the patch"},
    {"OverlappingFisEntries", {}, [](Appl& a) { set_fis_field(a, 2, 16, 0x50000); }, 18,
     "FIS entries [zImage] and [rd.gz] overlap"},
    {"FisEntryWrapsAround", {}, [](Appl& a) { set_fis_field(a, 3, 24, 0xFFFFF000); }, 18, "lies outside the flash"},
};

class PlanFails : public ::testing::TestWithParam<PlanFailure> {};

TEST_P(PlanFails, NothingIsErasedOrRolledBack)
{
    const PlanFailure& f = GetParam();
    Appl a;
    setup(a, junior(), f.images);
    if (f.after) {
        f.after(a);
        a.before = a.sb.flashState();
    }
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, f.status) << r.syslogText();
    EXPECT_EQ(r.progress, "P:-" + std::to_string(f.status) + ":      ");
    EXPECT_TRUE(r.logged(f.log)) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_EQ(a.sb.flashCalls().find("erase"), std::string::npos);
    EXPECT_EQ(a.sb.flashCalls().find("geometry"), std::string::npos);
    EXPECT_FALSE(r.logged("(UPDTRollBack)"));
}

INSTANTIATE_TEST_SUITE_P(Flash, PlanFails, ::testing::ValuesIn(kPlanFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
