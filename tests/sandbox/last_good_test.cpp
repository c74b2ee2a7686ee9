// The last good copy of the appliance: every run finds the record of an
// unfinished run, whatever directory its own patch is in; believes it only
// under the installed system it was made under; never takes a new backup
// over a medium the record says was changed; and a rollback puts back all
// that was changed, by where it lies: every partition a change reached, the
// FIS directory, the eMMC boot files, the recover patch and what the volume
// held, also when the undo itself is cut short and run again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace flashfx;
constexpr const char* kOtherDir = "/volume1/upd@te.2";

void resize_images(Appliance&, Patch&, Images& im)
{
    im.zImage = bytes(1100 * KiB, 12);  // two erase blocks more than zImage has
    im.rd = bytes(600 * KiB, 13);       // rd.gz gives them and moves
}

Result cut_at_flash(Appl& a, const char* op, const char* device, const char* nth)
{
    a.sb.flashFault(op, device, nth);
    Result r = a.sb.run({a.updater});
    a.sb.clearFlashFaults();
    return r;
}

// A run cut once all its changes are made, just before it retires its
// record. Needs the power-cut library.
Result cut_before_the_mark_goes(Appl& a)
{
    a.sb.cutAt("rename", 1, std::string(kRecord) + "/finished");
    Result r = a.sb.run({a.updater});
    a.sb.cutOff();
    return r;
}

// A partition grown into its neighbour's space erased the neighbour's
// first blocks: the rollback restores the neighbour too, though the update
// never got to its name.
TEST(LastGood, RollbackAfterAResizeRestoresTheNeighbour)
{
    Appl a;
    setup(a, junior(), resize_images);
    a.sb.flashFault("write", "1", "1-3");  // no attempt at zImage succeeds
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_TRUE(r.logged("restored partitions [FIS directory, RedBoot, zImage, rd.gz], partitions not restored []"))
        << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord));
}

// Another patch after a cut: a newer one, or the same one unpacked again,
// in another directory or in the same one.
struct Next {
    const char* name;
    bool emmc;
    bool newer;
    bool sameDir;
};

[[maybe_unused]] void PrintTo(const Next& n, std::ostream* os)
{
    *os << n.name;
}

const Next kNext[] = {
    {"NewerPatchElsewhere", false, true, false},      {"SamePatchElsewhere", false, false, false},
    {"SamePatchUnpackedAgain", false, false, true},   {"NewerPatchInTheSameDirectory", false, true, true},
    {"EmmcNewerPatchElsewhere", true, true, false},   {"EmmcSamePatchElsewhere", true, false, false},
    {"EmmcSamePatchUnpackedAgain", true, false, true},
};

class AfterACut : public ::testing::TestWithParam<Next> {};

// Whichever patch runs next, from wherever, the record of the cut run is
// its last good copy: when that run fails, the appliance is as it was
// before the first run; a clean run of it then completes.
TEST_P(AfterACut, TheNextPatchFindsTheRecord)
{
    const Next& n = GetParam();
    Appl a;
    if (n.emmc) {
        add_boot_partition(a);
    }
    setup(a, junior(), n.emmc ? emmc : std::function<void(Appliance&, Patch&, Images&)>{});
    if (n.emmc) {
        list_kept_rd(a.sb, kPatchDir);
    }
    auto bootBefore = n.emmc ? device_tree(a.sb, "/dev/sda4", "") : std::map<std::string, std::string>{};
    ASSERT_EQ(cut_at_flash(a, "kill-write", "2", "30").status, -9);

    std::string dir = n.sameDir ? kPatchDir : kOtherDir;
    if (n.sameDir) {
        a.sb.remove(kPatchDir);
    }
    Images images = n.newer ? newer_images() : a.images;
    std::string updater = build_patch(a.sb, dir, images, n.newer ? 7600 : 7500);
    if (n.emmc) {
        list_kept_rd(a.sb, dir);
    }
    // The next run fails at vendor, which the cut run never reached.
    a.sb.flashFault("write", "3", "1-3");
    Result failing = a.sb.run({updater});
    a.sb.clearFlashFaults();
    EXPECT_EQ(failing.status, 20) << failing.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before) << failing.syslogText();
    if (n.emmc) {
        EXPECT_EQ(device_tree(a.sb, "/dev/sda4", ""), bootBefore) << "the original boot files";
    }
    EXPECT_FALSE(a.sb.exists(kRecord));

    Result clean = a.sb.run({updater});
    ASSERT_EQ(clean.status, 0) << clean.syslogText();
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), images.zImage));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), images.rd));
    EXPECT_FALSE(a.sb.exists(kRecord));
}

INSTANTIATE_TEST_SUITE_P(Record, AfterACut, ::testing::ValuesIn(kNext),
                         [](const auto& info) { return std::string(info.param.name); });

// A kept backup that no longer checks, over a flash the record says was
// changed: nothing is backed up over it or restored from it, and the update
// is finished from the patch's own images instead. A rerun that fails at
// that keeps the record and tells the user not to restart; a clean one
// completes the update.
TEST(LastGood, DamagedBackupIsFinishedForward)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(cut_at_flash(a, "kill-write", "2", "30").status, -9);
    std::string copy = std::string(kRecord) + "/mtd_FIS directory";
    std::string bytesOf = a.sb.read(copy);
    ASSERT_FALSE(bytesOf.empty());
    bytesOf[100] = static_cast<char>(bytesOf[100] ^ 1);
    a.sb.write(copy, bytesOf, 0600);
    auto copies = [&] {
        auto t = tree(a.sb, kRecord);
        for (auto it = t.begin(); it != t.end();) {
            it = it->first.rfind("mtd_", 0) == 0 || it->first == "manifest" ? std::next(it) : t.erase(it);
        }
        return t;
    };
    auto kept = copies();

    fail_rd(a.sb);
    Result failing = a.sb.run({a.updater});
    a.sb.clearFlashFaults();
    EXPECT_EQ(failing.status, 15) << failing.syslogText();
    EXPECT_NE(failing.message.find("Do not restart the system"), std::string::npos) << failing.message;
    EXPECT_TRUE(failing.logged("its backup does not check")) << failing.syslogText();
    EXPECT_FALSE(failing.logged("command=[/bin/dd if=\"/volume1/kestb@ckup/")) << "nothing restored from it";
    EXPECT_EQ(copies(), kept) << "the backup is kept as it is";
    EXPECT_TRUE(a.sb.exists(std::string(kRecord) + "/unfinished"));

    Result clean = a.sb.run({a.updater});
    ASSERT_EQ(clean.status, 0) << clean.syslogText();
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), a.images.zImage));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), a.images.rd));
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(3), a.images.vendor));
    EXPECT_EQ(fis_entry(a.sb, "rd.gz").length, a.images.rd.size());
    EXPECT_FALSE(a.sb.exists(kRecord));
}

// The record of a run that had finished its changes, found after the boot
// installed the staged system: it is of the past, and is set aside, never
// rolled back, whatever the run of the same patch now makes of it.
TEST(LastGood, RecordOfAnotherInstalledSystemIsNeverRolledBack)
{
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    Result killed = cut_before_the_mark_goes(a);
    ASSERT_EQ(killed.status, -9) << killed.syslogText();
    std::string updated = a.sb.flashState();
    // The boot after the cut installs the staged system.
    a.sb.write("/etc.defaults/VERSION", a.sb.read(std::string(kPatchDir) + "/VERSION"));
    Result again = a.sb.run({a.updater});
    EXPECT_EQ(again.status, 10) << again.syslogText();
    EXPECT_EQ(again.progress, "A:-10:      ");
    EXPECT_TRUE(again.logged("discarding the record of an update made under another installed system"))
        << again.syslogText();
    EXPECT_TRUE(a.sb.flashState() == updated) << "the flash of the installed system stays";
    EXPECT_FALSE(a.sb.exists(kRecord));
}

struct Torn {
    const char* name;
    bool failingRerun;
    bool byTheRollback;  // torn by the entry request of a rollback
};

[[maybe_unused]] void PrintTo(const Torn& t, std::ostream* os)
{
    *os << t.name;
}

class TornDirectory : public ::testing::TestWithParam<Torn> {};

// An entry request cut after the directory's block was erased, that of an
// update or that of the rollback of a run whose first write failed: the
// rerun puts the directory back from its copy and completes the update,
// or, failing, puts the whole flash back.
TEST_P(TornDirectory, RerunRepairsIt)
{
    Appl a;
    setup(a, junior());
    std::string config = a.sb.flashPartition(4);
    if (GetParam().byTheRollback) {
        a.sb.flashFault("write", "0", "1-3");  // no attempt at RedBoot succeeds
        ASSERT_EQ(cut_at_flash(a, "tear-fis", "*", "1").status, -9);
    } else {
        ASSERT_EQ(cut_at_flash(a, "tear-fis", "*", "2").status, -9);
    }
    ASSERT_EQ(fis_entry(a.sb, "RedBoot").size, 0U) << "the directory is torn";
    if (GetParam().failingRerun) {
        fail_rd(a.sb);
        Result r = a.sb.run({a.updater});
        EXPECT_EQ(r.status, 20) << r.syslogText();
        EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
        return;
    }
    Result r = a.sb.run({a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    for (const char* name : {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config"}) {
        EXPECT_NE(fis_entry(a.sb, name).size, 0U) << name;
    }
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(2), a.images.rd));
    EXPECT_EQ(a.sb.flashPartition(4), config);
}

INSTANTIATE_TEST_SUITE_P(Fis, TornDirectory,
                         ::testing::Values(Torn{"CleanRerun", false, false}, Torn{"FailingRerun", true, false},
                                           Torn{"ByTheRollbackCleanRerun", false, true},
                                           Torn{"ByTheRollbackFailingRerun", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The recover patch an earlier release left on the system partition.
void plant_earlier_recover_patch(Sandbox& sb)
{
    sb.mountDevice("/dev/md0", "/mnt");
    sb.write("/mnt/.kest/patch/VERSION", "buildnumber=\"7400\"\n");
    sb.write("/mnt/.kest/patch/updater", "the updater of before");
    sb.write("/mnt/.kest/patch/checksum.kest", "1 2 updater 3 4\n");
    sb.unmount("/mnt");
}

// The recover patch of before comes back with the rest; after a success
// the new one is the only one.
TEST(LastGood, RecoverPatchOfBeforeComesBack)
{
    for (bool fails : {true, false}) {
        Sandbox sb;
        Appliance a;
        a.apply(sb);
        Patch patch;
        patch.corruptArchive = fails;
        std::string updater = patch.build(sb, kPatchDir);
        plant_earlier_recover_patch(sb);
        auto before = device_tree(sb, "/dev/md0", "/.kest");
        Result r = sb.run({updater});
        auto after = device_tree(sb, "/dev/md0", "/.kest");
        if (fails) {
            EXPECT_EQ(r.status, 26) << r.syslogText();
            EXPECT_EQ(after, before) << "the recover patch of before, and nothing else";
        } else {
            ASSERT_EQ(r.status, 0) << r.syslogText();
            EXPECT_EQ(after.at("patch/VERSION"), tree(sb, kPatchDir).at("VERSION"));
            for (const auto& [rel, content] : after) {
                EXPECT_EQ(rel.rfind("patch", 0), 0U) << rel << " left beside the recover patch";
            }
        }
        EXPECT_FALSE(sb.exists(kRecord));
    }
}

// A disk that fails the removal of the mark: the run cannot say the update
// is finished, so it fails, and puts everything back while its record can.
TEST(LastGood, MarkThatCannotBeRemovedFailsTheRun)
{
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    a.sb.failAt("rename", 1, std::string(kRecord) + "/finished");
    Result r = a.sb.run({a.updater});
    a.sb.cutOff();
    EXPECT_EQ(r.status, 26) << r.syslogText();
    EXPECT_NE(r.progress.find(":-26:"), std::string::npos) << r.progress;
    EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord));
}

// The new recover patch cannot be renamed into place (on a model where the
// run goes on without it): the recover patch of before stays the one in
// use, and nothing else is left beside it.
TEST(LastGood, RecoverPatchThatCannotBePlacedKeepsTheOneOfBefore)
{
    Sandbox sb;
    sb.powerCuts();
    Appliance a;
    a.apply(sb);
    Patch patch;
    std::string updater = patch.build(sb, kPatchDir);
    plant_earlier_recover_patch(sb);
    auto before = device_tree(sb, "/dev/md0", "/.kest");
    sb.failAt("rename", 1, "/tmpRoot/.kest/patch");
    Result r = sb.run({updater});
    sb.cutOff();
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(device_tree(sb, "/dev/md0", "/.kest"), before);
}

// What the volume held under the staged names before the first run comes
// back when a rerun fails, also when that rerun's undo is cut and run again;
// and the patch gets its payload back.
struct Undo {
    const char* name;
    bool cutTheUndo;
    bool failingAfterCut;
};

[[maybe_unused]] void PrintTo(const Undo& u, std::ostream* os)
{
    *os << u.name;
}

class StagingUndo : public ::testing::TestWithParam<Undo> {};

TEST_P(StagingUndo, TheVolumeOfBeforeComesBack)
{
    const Undo& u = GetParam();
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    a.sb.write("/volume1/checksum.kest", "the volume's own list\n");
    a.sb.write("/volume1/KestUpgradePackages/Old.kpk", "an earlier package");
    a.sb.write("/volume1/KestUpgradeIndexdb.txz", "an earlier index");
    a.sb.write("/volume1/sas_fw_upgrade_tool", "an earlier tool", 0755);
    a.sb.write(std::string(kPatchDir) + "/sas_fw_upgrade_tool", "the patch's tool", 0755);
    auto volumeBefore = volume(a.sb);
    auto patchBefore = tree(a.sb, kPatchDir);

    ASSERT_EQ(cut_before_the_mark_goes(a).status, -9);
    ASSERT_NE(volume(a.sb), volumeBefore) << "the cut run had staged";

    if (u.cutTheUndo) {
        fail_rd(a.sb);
        a.sb.cutAt("rename", 1, "/volume1/KestUpgradeIndexdb.txz");
        ASSERT_EQ(a.sb.run({a.updater}).status, -9) << "the undo was not cut";
        a.sb.cutOff();
        if (!u.failingAfterCut) {
            a.sb.clearFlashFaults();
            Result clean = a.sb.run({a.updater});
            ASSERT_EQ(clean.status, 0) << clean.syslogText();
            EXPECT_EQ(a.sb.read("/volume1/KestUpgradeIndexdb.txz"), std::string(4096, 'i'));
            EXPECT_FALSE(a.sb.exists(kRecord));
            return;
        }
    }
    fail_rd(a.sb);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_EQ(volume(a.sb), volumeBefore) << r.syslogText();
    EXPECT_EQ(tree(a.sb, kPatchDir), patchBefore) << "the payload is back in the patch";
}

// A staging journal that cannot be read could name any step: nothing is
// undone from a part of it, and what the record kept aside stays there.
TEST(LastGood, UnreadableStagingJournalKeepsWhatItSetAside)
{
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    a.sb.write("/volume1/checksum.kest", "the volume's own list\n");
    a.sb.write("/volume1/KestUpgradeIndexdb.txz", "an earlier index");
    ASSERT_EQ(cut_before_the_mark_goes(a).status, -9);
    std::string journal = std::string(kRecord) + "/staged";
    std::string lines = a.sb.read(journal);
    a.sb.remove(journal);
    a.sb.write(journal + "/lines", lines);  // no longer a file of the record's own
    auto aside = tree(a.sb, std::string(kRecord) + "/aside");
    ASSERT_FALSE(aside.empty());

    fail_rd(a.sb);
    Result r = a.sb.run({a.updater});
    EXPECT_NE(r.status, 0) << r.syslogText();
    EXPECT_NE(r.progress.find(":-"), std::string::npos) << r.progress;
    EXPECT_EQ(tree(a.sb, std::string(kRecord) + "/aside"), aside) << r.syslogText();
    EXPECT_TRUE(a.sb.exists(std::string(kRecord) + "/unfinished"));
}

INSTANTIATE_TEST_SUITE_P(Volume, StagingUndo,
                         ::testing::Values(Undo{"FailingRerun", false, false},
                                           Undo{"UndoCutThenCleanRun", true, false},
                                           Undo{"UndoCutThenFailingRun", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// From a patch on another file system, a payload reaches the volume in two
// steps, through the record: a cut between them leaves it in the record,
// whence a rerun takes it on to the volume, or, failing, back into the
// patch. It is never left where the record's end would take it.
class CrossFileSystem : public ::testing::TestWithParam<bool> {};

TEST_P(CrossFileSystem, PayloadCutBetweenItsStepsIsNeverLost)
{
    bool failing = GetParam();
    Appl a;
    a.patchDir = "/upd@te";
    a.sb.powerCuts();
    setup(a, junior());
    auto patchBefore = tree(a.sb, a.patchDir);
    // The copy is in the record; the rename puts it at its name.
    a.sb.cutAt("rename", 1, "/volume1/KestUpgradePackages");
    ASSERT_EQ(a.sb.run({a.updater}).status, -9);
    a.sb.cutOff();
    ASSERT_FALSE(a.sb.exists(a.patchDir + "/packages")) << "the cut came after the first step";
    if (failing) {
        fail_rd(a.sb);
    }
    Result r = a.sb.run({a.updater});
    if (failing) {
        EXPECT_EQ(r.status, 20) << r.syslogText();
        EXPECT_TRUE(a.sb.flashState() == a.before);
        EXPECT_EQ(tree(a.sb, a.patchDir), patchBefore) << "the payload is back in the patch";
    } else {
        ASSERT_EQ(r.status, 0) << r.syslogText();
        EXPECT_EQ(tree(a.sb, "/volume1/KestUpgradePackages").size(), 2U) << r.syslogText();
    }
    EXPECT_FALSE(a.sb.exists("/volume1/kestb@ckup"));
}

INSTANTIATE_TEST_SUITE_P(Staging, CrossFileSystem, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FailingRerun" : "CleanRerun"; });

}  // namespace
