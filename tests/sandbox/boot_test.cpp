// The boot image stage on a simulated MTD flash: planning, backup, erase,
// write and read-back with retries, the FIS directory, and the rollback.
// Every fault must leave the medium byte for byte as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <ostream>

#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_plan.h"

namespace {

using sandbox::Appliance;
using sandbox::FlashLayout;
using sandbox::Patch;
using sandbox::Result;
using sandbox::Sandbox;

using namespace flashfx;

// A clean run with changed images for RedBoot, zImage, rd.gz and vendor. Four partitions, the
// directory, the backup and the driver buffer are each checked for the state a successful run
// leaves behind.
TEST(BootMtd, WritesEveryImageAndRecordsIt)
{
    Appl a;
    setup(a, junior());
    std::vector<std::string> records;
    sandbox::RunOptions opts;
    opts.onProgress = [&](const std::string& p) { records.push_back(p); };
    Result r = a.sb.run({a.updater}, opts);
    ASSERT_EQ(r.status, 0) << r.syslogText();
    // The last progress record is a phase letter, a result and padding to twelve characters. The
    // result is 0 on success and the negated exit status on failure, so status 20 reads "P:-20:"
    // plus six spaces.
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(0), a.images.redboot));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), a.images.zImage));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), a.images.rd));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(3), a.images.vendor));
    // The directory records the exact byte length of the new image, not its size rounded up to
    // erase blocks. The boot loader check and later resize planning both depend on that length.
    EXPECT_EQ(fis_entry(a.sb, "zImage").length, a.images.zImage.size());
    EXPECT_EQ(fis_entry(a.sb, "rd.gz").length, a.images.rd.size());
    EXPECT_EQ(fis_entry(a.sb, "RedBoot Config").length, 4 * KiB) << "other entries stay";
    EXPECT_FALSE(a.sb.exists(std::string("/volume1/kestb@ckup"))) << "the flash backup goes after success";
    std::string calls = a.sb.flashCalls();
    // The reserve and release requests must come as a pair. The tests that make one of them fail
    // expect status 23 instead of 0.
    EXPECT_NE(calls.find("buffer reserve"), std::string::npos);
    EXPECT_NE(calls.find("buffer release"), std::string::npos);
    EXPECT_TRUE(r.logged("==== Finish flash update ===="));
}

TEST(BootMtd, SameBootLoaderIsNotRewritten)
{
    Appl a;
    // The patch image has to equal what device 0 already holds, or the checksums would differ and
    // the partition would be rewritten like the others.
    setup(a, junior(), [](Appliance&, Patch&, Images& im) { im.redboot = bytes(100 * KiB, 1); });
    std::string redbootBefore = a.sb.flashPartition(0);
    Result r = a.sb.run({a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_EQ(a.sb.flashPartition(0), redbootBefore);
    // The trailing space ends the device number, so this matches erases of device 0 and not an
    // offset of 0 on another device, as in "erase 1 0 524288".
    EXPECT_EQ(a.sb.flashCalls().find("erase 0 "), std::string::npos) << "the boot loader is not even erased";
}

// zImage grows by two erase blocks taken from rd.gz, the row with the most
// spare blocks; rd.gz moves and is rewritten; the boot loader never gives.
TEST(BootMtd, GrowingImageTakesBlocksFromTheRichestPartition)
{
    Appl a;
    // In 64 KiB blocks, 1100 KiB needs 18 where zImage has 16, a deficit of 2. An rd.gz image of
    // 600 KiB needs 10 of its 16, which leaves 6 to spare.
    setup(a, junior(), [](Appliance&, Patch&, Images& im) {
        im.zImage = bytes(1100 * KiB, 12);
        im.rd = bytes(600 * KiB, 13);
    });
    // The old entries are read before the run, because the run rewrites the directory they come
    // from.
    Fis redboot = fis_entry(a.sb, "RedBoot");
    Fis zBefore = fis_entry(a.sb, "zImage");
    Result r = a.sb.run({a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("NEED RESIZE THE PARTITION"));
    Fis z = fis_entry(a.sb, "zImage");
    // The partition grows at its end, so its base must hold while the start of rd.gz moves up by
    // the same 128 KiB.
    EXPECT_EQ(z.base, zBefore.base);
    EXPECT_EQ(z.size, 1024 * KiB + 128 * KiB);
    Fis rd = fis_entry(a.sb, "rd.gz");
    EXPECT_EQ(rd.base, zBefore.base + z.size);
    EXPECT_EQ(rd.size, 1024 * KiB - 128 * KiB);
    EXPECT_EQ(fis_entry(a.sb, "RedBoot").size, redboot.size);
    EXPECT_EQ(fis_entry(a.sb, "RedBoot").base, redboot.base);
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), a.images.zImage));
    // The old start of rd.gz now lies inside the longer zImage, so this can hold only if device 2
    // itself was moved along with its directory entry.
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), a.images.rd));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(0), a.images.redboot));
}

// One row of the fault table: what is made to fail, and how the run must then report it. The table
// drives a single test body, so a new fault needs a row and no code.
struct Fault {
    // Also becomes the gtest name of the case, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    // The nth request is counted over the whole run and not per attempt. Writes 1, 2 and 3 spoil
    // three attempts because each stops at its first failed write, and the rollback's own later
    // writes then succeed. The erase row uses 1, 3 and 5 since a full erase of mtd1 takes two
    // requests.
    std::vector<std::tuple<const char*, const char*, int>> faults;  // op, device, nth
    int status;
    const char* progress;
    const char* log;
    // Whether the rollback must have erased partitions. It is false for the rows that fail before
    // the flash update has begun to change the medium: backup, reading the directory, and
    // reserving the buffer.
    bool rollback;
};

// gtest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages instead of the raw bytes of the struct.
[[maybe_unused]] void PrintTo(const Fault& f, std::ostream* os)
{
    *os << f.name;
}

// zImage is /dev/mtd1: 1 MiB (two 512 KiB erase chunks), an 800 KiB image
// written in 50 writes of 16 KiB.
const Fault kFaults[] = {
    {"EraseFailsEveryAttempt", {{"erase", "1", 1}, {"erase", "1", 3}, {"erase", "1", 5}}, 20, "P:-20:      ",
     "fail to patch new binaries!!", true},
    {"WriteFailsEveryAttempt", {{"write", "1", 1}, {"write", "1", 2}, {"write", "1", 3}}, 20, "P:-20:      ",
     "Try to Update [/dev/mtd1] 3 counts failed", true},
    {"ReadBackWrongEveryAttempt", {{"verifycorrupt", "2", 1}, {"verifycorrupt", "2", 2}, {"verifycorrupt", "2", 3}},
     20, "P:-20:      ", "compare file", true},
    {"UnlockFailsEveryAttempt", {{"unlock", "3", 1}, {"unlock", "3", 2}, {"unlock", "3", 3}}, 20, "P:-20:      ",
     "unlock [/dev/mtd3] fail", true},
    {"GeometryRequestFails", {{"geometry", "2", 1}}, 20, "P:-20:      ", "KESTMTDModifyPartitionSize() fail", true},
    {"FisEntryRequestFails", {{"fis", "*", 2}}, 20, "P:-20:      ", "KESTMTDModifyFISEntry() fail", true},
    {"BackupFails", {{"readfail", "2", 1}}, 15, "P:-15:      ", "fail to backup old patch info", false},
    {"FisDirectoryUnreadable", {{"readfail", "5", 1}}, 18, "P:-18:      ", "fail to get partition info", false},
    {"BufferNotReserved", {{"reserve", "*", 1}}, 23, "A:-23:      ", "fail to malloc mtd driver buffer", false},
};

class BootFault : public ::testing::TestWithParam<Fault> {};

// Runs one table row on a fresh appliance. Besides the error report it demands an unchanged flash,
// whether that comes from a rollback or from stopping early enough.
TEST_P(BootFault, MediumIsLeftAsItWas)
{
    const Fault& f = GetParam();
    Appl a;
    setup(a, junior());
    // All faults of the row are armed before the run, as the updater performs its retries inside
    // one process and leaves no moment to add the next.
    for (const auto& [op, dev, nth] : f.faults) {
        a.sb.flashFault(op, dev, nth);
    }
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, f.status) << r.syslogText();
    EXPECT_EQ(r.progress, f.progress);
    EXPECT_TRUE(r.logged(f.log)) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before) << "the flash differs from before the run";
    EXPECT_EQ(r.logged("UPDTRollBack() fail"), false);
    // Compared for equality and not just for presence: a row with rollback set to false also fails
    // if the updater erased partitions it had no reason to restore.
    EXPECT_EQ(r.logged("(UPDTRollBack) KESTMTDErasePartition("), f.rollback) << r.syslogText();
    // A failed run must not leave the upgrade archive behind, packed or unpacked, whichever stage
    // it stopped in.
    for (const char* staged : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz"}) {
        EXPECT_FALSE(a.sb.exists(staged));
    }
    // Status 23 concerns the driver buffer, and it is the one status in this table whose user
    // message must ask for a reboot.
    if (f.status == 23) {
        EXPECT_NE(r.message.find("Please reboot the system and upgrade immediately."), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Flash, BootFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the fault table: with just the first request failing, the second attempt meets a
// healthy device and the run has to end in success.
TEST(BootMtd, OneFailedAttemptIsRetried)
{
    for (const char* op : {"write", "erase", "verifycorrupt", "unlock"}) {
        // A new appliance for each operation keeps the request counters and the flash contents of
        // one round from affecting the next.
        Appl a;
        setup(a, junior());
        a.sb.flashFault(op, "1", 1);
        Result r = a.sb.run({a.updater});
        EXPECT_EQ(r.status, 0) << op << "\n" << r.syslogText();
        EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), a.images.zImage)) << op;
    }
}

// A device read that returns less than asked is read on, not taken as a
// mismatch: what counts is the bytes that come back.
TEST(BootMtd, ShortReadsDoNotFailTheReadBack)
{
    Appl a;
    setup(a, junior());
    // An nth of 0 applies the fault to all matching requests, so the read-back has to cope with
    // short reads throughout and cannot get by on a retry.
    a.sb.flashFault("short", "2", 0);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), a.images.rd));
}

// The flash update itself succeeds here and the damaged archive stops the run afterwards, in phase
// C. The finished flash must still be undone, and once it is restored the backup has no further
// use and is removed.
TEST(BootMtd, StagingFailureAfterTheFlashRollsItBack)
{
    Appl a;
    setup(a, junior(), [](Appliance&, Patch& p, Images&) { p.corruptArchive = true; });
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 26) << r.syslogText();
    EXPECT_EQ(r.progress, "C:-26:      ");
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_FALSE(a.sb.exists(std::string("/volume1/kestb@ckup")));
}

// Both cases end with status 19 before the first erase request. The equal flash state alone would
// not show that, since a rollback could produce it too, so the request log is searched as well.
TEST(BootMtd, PlanningFailuresTouchNothing)
{
    {
        Appl a;  // images together larger than the flash window
        // With the 800 KiB zImage this makes 2600 KiB, before RedBoot and vendor are even counted,
        // so no shifting of blocks between partitions can make it fit.
        setup(a, junior(), [](Appliance&, Patch&, Images& im) { im.rd = bytes(1800 * KiB, 13); });
        Result r = a.sb.run({a.updater});
        EXPECT_EQ(r.status, 19) << r.syslogText();
        EXPECT_TRUE(r.logged("the binary size exceeds flash size limit"));
        EXPECT_TRUE(a.sb.flashState() == a.before);
        EXPECT_EQ(a.sb.flashCalls().find("erase"), std::string::npos);
    }
    {
        Appl a;  // an erase block larger than one erase cycle
        FlashLayout big = junior(1024 * KiB);
        // Partitions smaller than the 1 MiB erase block are enlarged to one block. The block then
        // exceeds the 512 KiB erased per cycle, which is the condition under test.
        for (auto& p : big.parts) {
            p.size = std::max<uint32_t>(p.size, 1024 * KiB);
        }
        setup(a, big);
        Result r = a.sb.run({a.updater});
        EXPECT_EQ(r.status, 19) << r.syslogText();
        EXPECT_TRUE(r.logged("Erase Size Per Cycle Smaller Than Flash Minimal Erase Size"));
        EXPECT_TRUE(a.sb.flashState() == a.before);
        EXPECT_EQ(a.sb.flashCalls().find("erase"), std::string::npos);
    }
}

// A partition that is no multiple of the 512 KiB chunk is erased in whole chunks first and the
// remainder in single erase blocks.
TEST(BootMtd, EraseInChunksThenBlocks)
{
    Appl a;
    FlashLayout f = junior();
    // 1984 KiB is three chunks of 512 KiB (1536 KiB) plus 448 KiB, which is seven blocks of 64
    // KiB.
    f.parts[1].size = 1984 * KiB;
    setup(a, f);
    Result r = a.sb.run({a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    std::string calls = a.sb.flashCalls();
    std::vector<std::string> erases;
    std::istringstream in(calls);
    for (std::string line; std::getline(in, line);) {
        // Searching backwards from position 0 is a prefix test. Dropping the eight characters of
        // "erase 1 " leaves the offset and the length.
        if (line.rfind("erase 1 ", 0) == 0) {
            erases.push_back(line.substr(8));
        }
    }
    std::vector<std::string> expected = {"0 524288", "524288 524288", "1048576 524288"};
    // The blocks start where the third chunk ends, at 1572864, and the seventh ends at 2031616,
    // exactly 1984 KiB.
    for (int i = 0; i < 7; ++i) {
        expected.push_back(std::to_string(1572864 + i * 65536) + " 65536");
    }
    // Comparing the full list also fixes the order and shows that nothing was erased twice or
    // beyond the end of the partition.
    EXPECT_EQ(erases, expected);
}

// When a partition the updater needs cannot be found by name, the run must stop with an error
// rather than update the ones it did find.
TEST(BootMtd, UnmappedModelChangesNothingAndDoesNotSucceed)
{
    Appl a;
    FlashLayout f = junior();
    f.parts[3].name = "vndr";
    setup(a, f);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 18) << r.syslogText();
    // Status 18 is shared with the unreadable FIS directory, but that one is reported in phase P
    // and this one already in phase A.
    EXPECT_EQ(r.progress, "A:-18:      ");
    EXPECT_TRUE(r.logged("find mtd partition [vendor] by name fail"));
    EXPECT_TRUE(r.logged("fail to map all device partition"));
    EXPECT_TRUE(a.sb.flashState() == a.before);
}

// The images are written by the time the release fails, hence phase R, where a failed reserve
// reports the same status in phase A. The run must not claim success while the driver buffer is
// still held.
TEST(BootMtd, FailedReleaseAfterSuccessGives23)
{
    Appl a;
    setup(a, junior());
    a.sb.flashFault("release", "*", 1);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 23) << r.syslogText();
    EXPECT_EQ(r.progress, "R:-23:      ");
    EXPECT_NE(r.message.find("Please reboot the system and upgrade immediately."), std::string::npos);
}

// With -g the updater leaves the flash as the failure left it: the log may show neither a removal
// with rm -rf nor any line of the rollback.
TEST(BootMtd, GroupUpdateTakesNoBackupAndDoesNotRollBack)
{
    Appl a;
    setup(a, junior());
    a.sb.fakeTool(std::string(kPatchDir) + "/uboot_do_upd.sh", "exit 3");
    // Failing all writes to mtd2 rules out that a retry hides the error.
    a.sb.flashFault("write", "2", 0);
    Result r = a.sb.run({a.updater, "-g"});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_FALSE(r.logged("szCmd=[/bin/rm -rf"));
    EXPECT_FALSE(r.logged("(UPDTRollBack)"));
    // The patch's script must be called exactly once and must receive the -g option.
    EXPECT_EQ(r.toolCalls, (std::vector<std::string>{std::string(kPatchDir) + "/uboot_do_upd.sh -g"}));
}

// A run killed in the middle of writing leaves that partition half written
// and the FIS directory as it was; running the same patch again completes.
TEST(BootMtd, KilledRunIsCompletedByARerun)
{
    Appl a;
    setup(a, junior());
    // The tenth request hangs until the timeout kills the updater, so it gets no chance to roll
    // back or clean up, much as in a power cut.
    a.sb.flashFault("hang", "2", 10);
    sandbox::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(8000);
    Result killed = a.sb.run({a.updater}, opts);
    ASSERT_TRUE(killed.timedOut);
    // 700 KiB is the length of the old image. The entry is rewritten only after the data, so an
    // interrupted write does not yet appear as the new image.
    EXPECT_EQ(fis_entry(a.sb, "rd.gz").length, 700 * KiB) << "the FIS directory still describes the old image";
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), a.images.zImage)) << "zImage was done before the kill";
    a.sb.clearFlashFaults();
    // The killed process could not remove its lock, so this is done by hand before the rerun.
    a.sb.remove("/sim/lock");
    Result rerun = a.sb.run({a.updater});
    EXPECT_EQ(rerun.status, 0) << rerun.syslogText();
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), a.images.rd));
    EXPECT_EQ(fis_entry(a.sb, "rd.gz").length, a.images.rd.size());
}

// The resize plan, in erase blocks of 64 KiB.
TEST(ResizePlan, Table)
{
    struct Case {
        const char* name;
        std::vector<PATCH_INFO> rows;
        int rc;
        // Left empty for the cases that expect -1, where the rows are not looked at afterwards.
        std::vector<std::pair<uint32_t, uint32_t>> layout;  // start, size in blocks
    };
    // Takes start and size in blocks and stores them in bytes, while the balance stays in blocks.
    auto row = [](const char* part, uint32_t start, uint32_t size, int balance) {
        PATCH_INFO p{};
        p.part = part;
        p.file = part;
        p.start = start * 64 * KiB;
        p.size = size * 64 * KiB;
        p.balance = balance;
        return p;
    };
    const Case cases[] = {
        {"NoDeficit", {row("RedBoot", 0, 4, 1), row("zImage", 4, 16, 0), row("vendor", 20, 1, 0)}, 0,
         {{0, 4}, {4, 16}, {20, 1}}},
        {"TakesFromRichest",
         {row("RedBoot", 0, 4, 1), row("zImage", 4, 16, -2), row("rd.gz", 20, 16, 3), row("vendor", 36, 1, 0)}, 0,
         {{0, 4}, {4, 18}, {22, 14}, {36, 1}}},
        {"TieKeepsEarlierRow",
         {row("RedBoot", 0, 4, 9), row("zImage", 4, 16, 2), row("rd.gz", 20, 16, 2), row("kernel2", 36, 16, -1),
          row("vendor", 52, 1, 0)},
         0,
         {{0, 4}, {4, 15}, {19, 16}, {35, 17}, {52, 1}}},
        {"BootLoaderNeverGives", {row("RedBoot", 0, 4, 3), row("zImage", 4, 16, -1), row("vendor", 20, 1, 0)}, -1, {}},
        {"FixedPartitionsNeverGive",
         {row("RedBoot", 0, 4, 0), row("zImage", 4, 16, -1), row("vendor", 20, 8, 7), row("FIS directory", 28, 1, 0)},
         -1,
         {}},
        {"NotEnoughSpare", {row("RedBoot", 0, 4, 1), row("zImage", 4, 16, -2), row("rd.gz", 20, 16, 0)}, -1, {}},
    };
    // The block size is a global shared by the planning functions. Each test that plans sets it
    // itself, so the result does not depend on which test ran before.
    gEraseBlockSize = 64 * KiB;
    for (const Case& c : cases) {
        // The planner changes the rows in place, so it works on a copy of the constant case.
        std::vector<PATCH_INFO> rows = c.rows;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(rows.data(), static_cast<int>(rows.size())), c.rc) << c.name;
        if (c.rc != 0) {
            continue;
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].start / (64 * KiB), c.layout[i].first) << c.name << " row " << i;
            EXPECT_EQ(rows[i].size / (64 * KiB), c.layout[i].second) << c.name << " row " << i;
        }
    }
}

// A FIS entry whose length field is erased (all ones) says nothing about
// the data: the partition counts as full, the arithmetic does not wrap.
TEST(PlanRows, ErasedLengthFieldCountsAsAFullPartition)
{
    auto entry = [](const char* name, uint32_t base, uint32_t size, uint32_t length) {
        KestFisEntry e{};
        // The entry starts zeroed and the copy stops one byte short of the field, so the name is
        // terminated even if it is too long.
        std::strncpy(e.name, name, sizeof e.name - 1);
        e.flash_base = base;
        e.size = size;
        e.data_length = length;
        return e;
    };
    const KestFisEntry entries[] = {
        entry("RedBoot", 0, 256 * KiB, 100 * KiB),       entry("zImage", 256 * KiB, 1024 * KiB, 0xFFFFFFFF),
        entry("rd.gz", 1280 * KiB, 1024 * KiB, 700 * KiB), entry("vendor", 2304 * KiB, 64 * KiB, 1 * KiB),
        entry("FIS directory", 2368 * KiB, 64 * KiB, 0),
    };
    // Validation has to accept the erased length field, otherwise planning would not be reached.
    ASSERT_EQ(UPDTValidateFisTable(entries, 5), 0);
    PATCH_INFO rows[5] = {
        {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1}, {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
        {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},          {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
        {"FIS directory", "FIS directory", 0, 0, 0, 0, 0, 0, 1},
    };
    // Only rd.gz comes with a new image. The rows without one are planned from the length recorded
    // in their FIS entry.
    UPDTRowSource sources[5] = {{false, false, 0}, {false, false, 0}, {true, true, 900 * KiB}, {false, false, 0}, {}};
    gEraseBlockSize = 64 * KiB;
    ASSERT_EQ(UPDTPlanRows(rows, 5, entries, 5, sources), 0);
    EXPECT_EQ(rows[1].balance, 0);
    EXPECT_EQ(rows[1].fneedupdate, 0);
    // 900 KiB takes 15 blocks of 64 KiB, so one of the 16 stays spare.
    EXPECT_EQ(rows[2].balance, 16 - 15);
}

}  // namespace

namespace {

// eMMC models (flashfx::Emmc): the boot files on /dev/sda4, then the MTD
// flash.
TEST(BootEmmc, InstallsAndVerifiesTheBootFilesThenTheFlash)
{
    Emmc e;
    std::string rdBefore = e.boot("rd.gz");
    Result r = e.a.sb.run({e.a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("The Emmc exist."));
    EXPECT_EQ(e.boot("zImage"), e.a.images.zImage);
    EXPECT_EQ(e.boot("vendor"), e.a.images.vendor);
    EXPECT_EQ(e.boot("rd.bin"), e.a.images.rd);
    EXPECT_EQ(e.boot("rd.gz"), rdBefore);
    EXPECT_TRUE(starts_with_image(e.a.sb.flashPartition(1), e.a.images.zImage));
    EXPECT_FALSE(e.a.sb.mounted("/tmp/bootmnt"));
    // The update is done: the copies of the old files, root's alone while
    // it ran, go with its record.
    EXPECT_FALSE(e.a.sb.exists("/volume1/kestb@ckup"));
}

// The installed boot files are verified before the flash update starts, so this failure needs the
// boot files restored and the flash left alone.
TEST(BootEmmc, FailedVerificationRestoresTheBootFiles)
{
    Emmc e([](Sandbox& sb, const std::string& dir) {
        // A wrong line for vendor under another spelling of its name: the
        // patch's own vendor still matches its line, installing works,
        // verifying the installed files does not.
        std::string list = sb.read(dir + "/checksum.kest");
        size_t at = list.find(" vendor ");
        // If the vendor line is the first one, rfind returns npos and adding 1 gives 0, the start
        // of the list.
        size_t begin = list.rfind('\n', at) + 1;
        std::string wrong = list.substr(begin, list.find('\n', at) - begin + 1);
        wrong.replace(0, 1, "9");
        // The eight characters replaced are the name with a space on either side. The new spelling
        // names the same file from the patch directory.
        wrong.replace(wrong.find(" vendor "), 8, " ./vendor ");
        sb.write(dir + "/checksum.kest", list + wrong);
    });
    std::string zBefore = e.boot("zImage");
    Result r = e.a.sb.run({e.a.updater});
    EXPECT_EQ(r.status, 21) << r.syslogText();
    EXPECT_EQ(r.progress, "P:-21:      ");
    EXPECT_TRUE(r.logged("failed to verify images"));
    EXPECT_EQ(e.boot("zImage"), zBefore);
    EXPECT_EQ(e.boot("vendor"), bytes(1 * KiB, 23));
    EXPECT_TRUE(e.a.sb.flashState() == e.a.before) << "the flash is not touched";
    EXPECT_FALSE(e.a.sb.mounted("/tmp/bootmnt"));
}

// The checksum of the ramdisk is looked up under rd.gz even though the file is installed as
// rd.bin. Without that line the install stops with status 16 after zImage has been replaced, so
// the old zImage must come back.
TEST(BootEmmc, MissingChecksumLineFailsInstallAndRestores)
{
    Emmc e([](Sandbox& sb, const std::string& dir) {
        std::string list = sb.read(dir + "/checksum.kest");
        size_t at = list.find(" rd.gz ");
        size_t begin = list.rfind('\n', at) + 1;
        list.erase(begin, list.find('\n', at) - begin + 1);
        sb.write(dir + "/checksum.kest", list);
    });
    std::string zBefore = e.boot("zImage");
    Result r = e.a.sb.run({e.a.updater});
    EXPECT_EQ(r.status, 16) << r.syslogText();
    EXPECT_TRUE(r.logged("Fail to get checksum. [/bin/grep -i -e rd.gz checksum.kest]"));
    EXPECT_EQ(e.boot("zImage"), zBefore) << "the image installed before the failure is restored";
}

// A failure of the flash update that needs no flash rollback (here its
// planning) still puts the boot files back: they must not be newer than the
// flash they boot with.
TEST(BootEmmc, FlashPlanningFailureRestoresTheBootFiles)
{
    Emmc e;
    std::string zBefore = e.boot("zImage");
    std::string vBefore = e.boot("vendor");
    // Written after the fixture is set up, over the patch's RedBoot image. That image is not among
    // the boot files, so they install normally and the run gets as far as planning the flash.
    e.a.sb.write(std::string(kPatchDir) + "/RedBoot.msys", bytes(2600 * KiB, 11));  // larger than the whole flash
    Result r = e.a.sb.run({e.a.updater});
    EXPECT_EQ(r.status, 19) << r.syslogText();
    EXPECT_EQ(e.boot("zImage"), zBefore);
    EXPECT_EQ(e.boot("vendor"), vBefore);
    EXPECT_TRUE(e.a.sb.flashState() == e.a.before);
    EXPECT_FALSE(e.a.sb.exists("/volume1/kestb@ckup")) << "the files are back: the backup is spent";
}

// The boot partition is mounted where no other user can reach: a link
// planted at the old shared mount point is neither followed nor touched.
TEST(BootEmmc, PlantedMountPointIsNotUsed)
{
    Emmc e;
    e.a.sb.mkdir("/home/nobody");
    e.a.sb.symlink("/home/nobody", "/tmp/bootmnt");
    ::lchown(e.a.sb.host("/tmp/bootmnt").c_str(), 65534, 65534);
    Result r = e.a.sb.run({e.a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(e.boot("zImage"), e.a.images.zImage);
    // An updater that followed the link would have mounted on this directory or left files in it.
    EXPECT_TRUE(std::filesystem::is_empty(e.a.sb.host("/home/nobody")));
    // The link must survive as well: the updater may neither delete it nor replace it with a
    // directory of its own.
    EXPECT_TRUE(std::filesystem::is_symlink(e.a.sb.host("/tmp/bootmnt")));
    std::ifstream mounts("/proc/self/mountinfo");
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    std::string all((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find("kestupdater"), std::string::npos) << "the boot partition is unmounted at the end";
}

// Files are installed through a temporary name and a rename: none is left.
TEST(BootEmmc, NoTemporaryFilesAreLeftOnTheBootPartition)
{
    Emmc e;
    Result r = e.a.sb.run({e.a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    e.a.sb.mountDevice("/dev/sda4", "/mnt");
    std::vector<std::string> names;
    // The iterator leaves out just the "." and ".." entries, so a temporary file with a hidden
    // name would be found too.
    for (const auto& entry : std::filesystem::directory_iterator(e.a.sb.host("/mnt"))) {
        names.push_back(entry.path().filename().string());
    }
    e.a.sb.unmount("/mnt");
    // Directory order is unspecified, so the names are sorted before the exact comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"checksum.kest", "lost+found", "rd.bin", "rd.gz", "vendor", "zImage"}));
}

// Three failed writes use up the attempts on mtd1 after the boot files were already replaced, so
// one failure has to undo two media. The fourth write and those after it work again, which lets
// the rollback succeed.
TEST(BootEmmc, LaterFailureRestoresBootFilesAndFlash)
{
    Emmc e;
    std::string zBefore = e.boot("zImage");
    e.a.sb.flashFault("write", "1", 1);
    e.a.sb.flashFault("write", "1", 2);
    e.a.sb.flashFault("write", "1", 3);
    Result r = e.a.sb.run({e.a.updater});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_EQ(e.boot("zImage"), zBefore);
    EXPECT_TRUE(e.a.sb.flashState() == e.a.before);
}

}  // namespace

namespace {

// What the rollback cannot undo: a partition whose every write fails can be
// neither updated nor restored. The run says so and fails.
TEST(BootMtd, PersistentWriteFaultDefeatsTheRollback)
{
    Appl a;
    setup(a, junior());
    // Unlike the numbered faults, 0 does not run out after the retries, so the rollback's own
    // writes to mtd1 fail as well.
    a.sb.flashFault("write", "1", 0);
    Result r = a.sb.run({a.updater});
    // The status stays that of the failed update. The failed rollback is reported in the log and
    // in the user message.
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(r.logged("UPDTRollBack() fail"));
    EXPECT_FALSE(a.sb.flashState() == a.before);
    // The partitions before the failing one are back as they were.
    EXPECT_EQ(a.sb.flashPartition(0), sandbox::applianceFlash().parts[0].image +
                                          std::string(256 * KiB - 100 * KiB, '\xFF'));
    // The backup stays, and the user is told not to restart.
    EXPECT_TRUE(r.logged("partitions not restored [zImage]")) << r.syslogText();
    // After a successful rollback the backup is deleted, but here it is the remaining copy of the
    // old zImage and must be kept with its manifest.
    EXPECT_TRUE(a.sb.exists(std::string("/volume1/kestb@ckup/manifest")));
    EXPECT_NE(r.message.find("Do not restart the system"), std::string::npos);
}

}  // namespace
