// One update at a time, and a record that every run finds and that proves
// itself before it is believed: a second run meets the first run's lock and
// changes nothing; a run given another upgrade volume still finds the
// record a cut run left; a record file damaged on disk stops the run before
// any change; an undo on a full volume has the room it needs; a corrected
// re-release of the same version replaces the recover patch; a run cut
// after it finished leaves the next run to drop what it kept aside.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace flashfx;
constexpr const char* kBusy = "An update is already running (";

// Adds an executable of the patch, listed in its checksum file as a
// release build lists it.
void add_program(Sandbox& sb, const std::string& dir, const std::string& name, const std::string& script)
{
    sb.write(dir + "/" + name, script, 0755);
    std::string list = dir + "/checksum.kest";
    sb.write(list, sb.read(list) + sandbox::checksumLine(sb.host(dir + "/" + name), name));
}

bool updated(Sandbox& sb, const Images& im)
{
    return starts_with_image(sb.flashPartition(1), im.zImage) && starts_with_image(sb.flashPartition(2), im.rd) &&
           starts_with_image(sb.flashPartition(3), im.vendor);
}

// What a second invocation does while a run holds the lock: it is started
// by the first run's updater_manutil, which runs while the first holds it.
// A refused run says why in the system log and by its exit status alone.
struct Beside {
    const char* name;
    // Arguments after the second updater's path; "" for a newer patch's
    // updater elsewhere.
    std::vector<std::string> args;
    bool newerPatch;
    bool refused;  // 27, the busy message, nothing of the run's touched
};

[[maybe_unused]] void PrintTo(const Beside& b, std::ostream* os)
{
    *os << b.name;
}

const Beside kBeside[] = {
    {"SamePatchAgain", {}, false, true},
    {"NewerPatch", {}, true, true},
    {"PreHooks", {"-k", "pre"}, false, true},
    {"PostHooks", {"-k", "post"}, false, true},
    {"FullVolumeCheck", {"-p"}, false, false},
    {"RecoverCheck", {"-a", "/tmpRoot"}, false, false},
};

class TwoRuns : public ::testing::TestWithParam<Beside> {};

TEST_P(TwoRuns, OnlyOneChangesTheAppliance)
{
    const Beside& b = GetParam();
    Appl a;
    setup(a, junior());
    std::string second = a.updater;
    if (b.newerPatch) {
        second = build_patch(a.sb, "/volume1/upd@te.2", newer_images(), 7600);
    }
    // A process started this deep in the sandbox cannot read its own task
    // list, which the leak checker of a sanitizer build needs at exit.
    std::string call = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + second;
    for (const std::string& arg : b.args) {
        call += " " + arg;
    }
    add_program(a.sb, kPatchDir, "updater_manutil",
                "#!/bin/sh\n"
                "cat /tmp/update.progress > /tmp/before.progress\n"
                "cat /tmp/update.message > /tmp/before.message 2>/dev/null\n" +
                    call +
                    " >/dev/null 2>&1\n"
                    "echo $? > /tmp/second.status\n"
                    "cat /tmp/update.progress > /tmp/after.progress\n"
                    "cat /tmp/update.message > /tmp/after.message 2>/dev/null\n"
                    "exit 0\n");

    Result r = a.sb.run({a.updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(updated(a.sb, a.images)) << "the first run's patch is the one on the flash";
    EXPECT_FALSE(a.sb.exists(kRecord));
    EXPECT_FALSE(a.sb.exists(kPointer));
    std::string status = a.sb.read("/tmp/second.status");
    if (b.refused) {
        EXPECT_EQ(status, "27\n") << r.syslogText();
        EXPECT_EQ(a.sb.read("/tmp/after.progress"), a.sb.read("/tmp/before.progress"))
            << "the refused run leaves the running update's progress alone";
        EXPECT_EQ(a.sb.read("/tmp/after.message"), a.sb.read("/tmp/before.message"))
            << "and its message: the running update's last sentence may be one the user must see";
        EXPECT_TRUE(r.logged(kBusy)) << r.syslogText();
    } else {
        EXPECT_NE(status, "27\n") << "a check that changes nothing runs beside an update";
    }
}

INSTANTIATE_TEST_SUITE_P(Lock, TwoRuns, ::testing::ValuesIn(kBeside),
                         [](const auto& info) { return std::string(info.param.name); });

// A run cut on /volume1, then runs given another volume: the record on
// /volume1 is found through the pointer and undone before they change
// anything; the flash ends as it was before the cut run, or updated.
struct OtherVolume {
    const char* name;
    const char* option;  // -v or -r
    bool failing;
    bool samePatch;  // the cut run's own patch on /volume1, given /volume2
};

[[maybe_unused]] void PrintTo(const OtherVolume& o, std::ostream* os)
{
    *os << o.name;
}

class AnotherVolume : public ::testing::TestWithParam<OtherVolume> {};

TEST_P(AnotherVolume, FindsTheRecordOfTheCutRun)
{
    const OtherVolume& o = GetParam();
    Appl a;
    setup(a, junior(), [](Appliance& app, Patch&, Images&) {
        app.mounts = "/dev/md0 / ext4 rw,relatime 0 0\n/dev/vg1000/lv /volume1 ext4 rw,relatime 0 0\n"
                     "/dev/vg1001/lv /volume2 ext4 rw,relatime 0 0\n";
    });
    a.sb.tmpfs("/volume2", 64 << 20);
    a.sb.mkdir("/volume2/upd@te");
    std::string updater = build_patch(a.sb, "/volume2/upd@te", newer_images(), 7600);
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    ASSERT_TRUE(a.sb.exists(std::string(kRecord) + "/unfinished"));
    ASSERT_TRUE(a.sb.exists(kPointer));

    if (o.failing) {
        a.sb.flashFault("write", "3", "1-3");  // vendor, which the cut run never reached
    }
    const Images& images = o.samePatch ? a.images : newer_images();
    Result r = a.sb.run({o.samePatch ? a.updater : updater, o.option, "/volume2"});
    a.sb.clearFlashFaults();
    EXPECT_TRUE(r.logged("undoing the unfinished update of /volume1/upd@te")) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord)) << r.syslogText();
    EXPECT_FALSE(a.sb.exists("/volume2/kestb@ckup"));
    EXPECT_FALSE(a.sb.exists(kPointer));
    if (o.failing) {
        EXPECT_EQ(r.status, 20) << r.syslogText();
        EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
        EXPECT_EQ(r.message, "");
    } else {
        EXPECT_EQ(r.status, 0) << r.syslogText();
        EXPECT_TRUE(updated(a.sb, images)) << r.syslogText();
        EXPECT_TRUE(a.sb.exists("/volume2/KestUpgrade.tar")) << "staged where the run was told";
        EXPECT_FALSE(a.sb.exists("/volume1/KestUpgrade.tar"));
    }
}

INSTANTIATE_TEST_SUITE_P(Record, AnotherVolume,
                         ::testing::Values(OtherVolume{"CleanRunOnVolume2", "-v", false, false},
                                           OtherVolume{"FailingRunOnVolume2", "-v", true, false},
                                           OtherVolume{"FailingSmallUpdateOnVolume2", "-r", true, false},
                                           OtherVolume{"SamePatchGivenVolume2", "-v", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage on disk to a file of the record that says what to do: the rerun
// (failing at rd.gz if it got that far) stops with 15 before any change,
// keeps the record as it is, and tells the user not to restart.
enum class Damage { Empty, DropLastEntry, ChangeField, CutLineInHalf, Remove };

struct Damaged {
    const char* name;
    const char* file;  // in the record, or the pointer (absolute)
    Damage damage;
    bool afterStaging;  // cut once everything was done, not at rd.gz
};

[[maybe_unused]] void PrintTo(const Damaged& d, std::ostream* os)
{
    *os << d.name;
}

std::string damaged(std::string text, Damage d)
{
    switch (d) {
    case Damage::Empty:
        return {};
    case Damage::DropLastEntry: {
        // The line before the digest: a journal one change short.
        size_t last = text.rfind('\n', text.size() - 2);
        size_t before = last == std::string::npos ? std::string::npos : text.rfind('\n', last - 1);
        return text.substr(0, before == std::string::npos ? 0 : before + 1) + text.substr(last + 1);
    }
    case Damage::ChangeField: {
        size_t at = text.find('\n') + 2;
        text[at] = text[at] == '0' ? '1' : '0';
        return text;
    }
    case Damage::CutLineInHalf: {
        size_t first = text.find('\n');
        size_t second = text.find('\n', first + 1);
        return text.substr(0, first + 1) + text.substr(first + 1, (second - first) / 2) + "\n" +
               text.substr(second + 1);
    }
    case Damage::Remove:
        break;
    }
    return text;
}

class DamagedRecord : public ::testing::TestWithParam<Damaged> {};

TEST_P(DamagedRecord, StopsBeforeAnyChange)
{
    const Damaged& d = GetParam();
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    a.sb.write("/volume1/checksum.kest", "the volume's own list\n");
    if (d.afterStaging) {
        a.sb.cutAt("rename", 1, std::string(kRecord) + "/finished");
        ASSERT_EQ(a.sb.run({a.updater}).status, -9);
        a.sb.cutOff();
    } else {
        ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    }
    std::string path = d.file[0] == '/' ? d.file : std::string(kRecord) + "/" + d.file;
    ASSERT_TRUE(a.sb.exists(path));
    if (d.damage == Damage::Remove) {
        a.sb.remove(path);
    } else {
        a.sb.write(path, damaged(a.sb.read(path), d.damage), 0600);
    }
    std::string flash = a.sb.flashState();
    auto record = tree(a.sb, kRecord);
    auto vol = volume(a.sb);

    fail_rd(a.sb);
    Result r = a.sb.run({a.updater});
    a.sb.clearFlashFaults();
    EXPECT_EQ(r.status, 15) << r.syslogText();
    EXPECT_NE(r.progress.find(":-15:"), std::string::npos) << r.progress;
    EXPECT_NE(r.message.find("Do not restart the system"), std::string::npos) << r.message;
    EXPECT_TRUE(r.logged("cannot be trusted")) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == flash) << "nothing written or restored";
    EXPECT_EQ(tree(a.sb, kRecord), record) << "the record is kept as it is";
    EXPECT_EQ(volume(a.sb), vol);
}

INSTANTIATE_TEST_SUITE_P(
    Record, DamagedRecord,
    ::testing::Values(Damaged{"TouchedEmptied", "touched", Damage::Empty, false},
                      Damaged{"TouchedOneChangeShort", "touched", Damage::DropLastEntry, false},
                      Damaged{"ManifestFieldChanged", "manifest", Damage::ChangeField, false},
                      Damaged{"MarkLost", "unfinished", Damage::Remove, false},
                      Damaged{"MarkFieldChanged", "unfinished", Damage::ChangeField, false},
                      Damaged{"PointerFieldChanged", kPointer, Damage::ChangeField, false},
                      Damaged{"StagedLineCutInHalf", "staged", Damage::CutLineInHalf, true},
                      Damaged{"StagedEmptied", "staged", Damage::Empty, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The record of the updater before this one (no digests, an older mark)
// is still undone; a journal of it that misses a change does not leave
// that partition changed: the rollback reads every partition back against
// its copy before it counts as done.
TEST(OneUpdate, OlderRecordShortOfAChangeIsStillUndone)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    auto strip = [&](const std::string& name, const std::function<std::string(std::string)>& edit) {
        std::string path = std::string(kRecord) + "/" + name;
        std::string text = a.sb.read(path);
        text = text.substr(0, text.rfind("kest-record-digest "));
        a.sb.write(path, edit(text), 0600);
    };
    strip("unfinished", [](std::string t) { return t.replace(t.find(" 3\n"), 3, " 2\n"); });
    strip("manifest", [](std::string t) { return t; });
    // The journal names only zImage: rd.gz's line is lost.
    strip("touched", [](std::string t) { return t.substr(0, t.find('\n') + 1); });
    ASSERT_EQ(a.sb.read(std::string(kRecord) + "/touched").find("rd.gz"), std::string::npos);

    // The rerun fails at zImage, before it would journal rd.gz itself.
    a.sb.flashFault("write", "1", "1-3");
    Result r = a.sb.run({a.updater});
    a.sb.clearFlashFaults();
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_TRUE(r.logged("[rd.gz] differs from its copy: restoring it")) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord));
}

// Another user fills the volume once the backup is taken: staging fails,
// and the undo, which rewrites its journal at every step, still has the
// room it needs. Everything is put back.
TEST(OneUpdate, UndoOnAFullVolumeHasItsRoom)
{
    Appl a;
    setup(a, junior());
    a.sb.write("/volume1/checksum.kest", "the volume's own list\n");
    auto vol = volume(a.sb);
    bool filled = false;
    sandbox::RunOptions opts;
    opts.holdAt = "C:0:";
    opts.onHold = [&] {
        a.sb.fill("/volume1/hog");
        filled = true;
    };
    Result r = a.sb.run({a.updater}, opts);
    ASSERT_TRUE(filled);
    EXPECT_EQ(r.status, 26) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
    a.sb.remove("/volume1/hog");
    EXPECT_EQ(volume(a.sb), vol) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord)) << r.syslogText();
    EXPECT_EQ(r.message, "") << "everything was put back";
}

// A file below /.kest on the system partition: its content, or "<none>".
std::string recover_file(Sandbox& sb, const std::string& name)
{
    sb.mountDevice("/dev/md0", "/mnt");
    std::string content = sb.exists("/mnt/.kest/" + name) ? sb.read("/mnt/.kest/" + name) : "<none>";
    sb.unmount("/mnt");
    return content;
}

// Whether the file or directory `name` below /.kest is there.
bool recover_has(Sandbox& sb, const std::string& name)
{
    sb.mountDevice("/dev/md0", "/mnt");
    bool there = sb.exists("/mnt/.kest/" + name);
    sb.unmount("/mnt");
    return there;
}

// The same version again with one image corrected: the flash and the
// recover patch both take the corrected image.
TEST(OneUpdate, CorrectedReReleaseReplacesTheRecoverPatch)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(a.sb.run({a.updater}).status, 0);
    ASSERT_TRUE(recover_file(a.sb, "patch/zImage") == a.images.zImage);

    Images corrected = a.images;
    corrected.zImage = bytes(810 * KiB, 77);
    a.sb.remove(kPatchDir);
    std::string updater = build_patch(a.sb, kPatchDir, corrected, 7500);
    Result r = a.sb.run({updater});
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), corrected.zImage));
    EXPECT_TRUE(recover_file(a.sb, "patch/zImage") == corrected.zImage) << r.syslogText();
}

// A run cut once it had retired its record, before it dropped the recover
// patch it had kept aside (as it wrote its last update log line): the next
// run drops it and the record.
TEST(OneUpdate, CutAsTheEarlierRecoverPatchGoesLeavesNothingForGood)
{
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    ASSERT_EQ(a.sb.run({a.updater}).status, 0);
    std::string newer = build_patch(a.sb, "/volume1/upd@te.2", newer_images(), 7600);
    // The third line of the update log is the success; the cut is the
    // updater's own change, as it is under emulation too.
    a.sb.cutAt("open", 3, "/var/log/kestupdate.log");
    std::vector<std::string> mounts = a.sb.mountPoints();
    Result cut = a.sb.run({newer});
    a.sb.cutOff();
    ASSERT_EQ(cut.status, -9) << cut.syslogText();
    a.sb.powerCut(mounts);
    ASSERT_TRUE(a.sb.exists(std::string(kRecord) + "/finished"));
    ASSERT_TRUE(recover_has(a.sb, ".patch.earlier/VERSION"));

    Result r = a.sb.run({newer});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_FALSE(recover_has(a.sb, ".patch.earlier")) << r.syslogText();
    EXPECT_TRUE(recover_has(a.sb, "patch/updater"));
    EXPECT_FALSE(a.sb.exists(kRecord));
    EXPECT_FALSE(a.sb.exists(kPointer));
}

}  // namespace
