// What the run trusts on the volumes and in its pointer: a volume others
// may rename root's entries on is refused before any change; a directory
// of root's at the record's name is removed only when it proves to be what
// a run left, and kept whole otherwise; every run finds an unfinished
// record of either format on any volume of the volume table; a pointer
// whose record is gone over a medium its run had begun to change is
// damage; a refusal keeps the record byte for byte; and what the front end
// is told says whether the system may be restarted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

constexpr uid_t kOther = 65534;
constexpr const char* kTwoVolumes =
    "/dev/md0 / ext4 rw,relatime 0 0\n/dev/vg1000/lv /volume1 ext4 rw,relatime 0 0\n"
    "/dev/vg1001/lv /volume2 ext4 rw,relatime 0 0\n";
constexpr const char* kVolumeTable =
    "/dev/vg1000/lv /volume1 normal none loc-internal cnr-internal\n"
    "/dev/vg1001/lv /volume2 normal none loc-internal cnr-internal\n";
constexpr const char* kDoNotRestart = "Do not restart the system";

// Root's own directory and files, as a person or a tool leaves them.
void root_files(Sandbox& sb, const std::string& dir)
{
    sb.mkdir(dir, 0700);
    sb.write(dir + "/notes", "root's notes", 0600);
    sb.mkdir(dir + "/keys", 0700);
    sb.write(dir + "/keys/id", "root's key", 0600);
}

// The names at the top of `dir` that begin with `prefix`.
std::vector<std::string> names_with(Sandbox& sb, const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sb.host(dir))) {
        std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

// Makes the record the one an older updater would have left: no digest
// lines, an older mark, no pointer.
void make_older_record(Appl& a)
{
    for (const char* name : {"unfinished", "manifest", "touched"}) {
        std::string path = std::string(kRecord) + "/" + name;
        std::string text = a.sb.read(path);
        text = text.substr(0, text.rfind("kest-record-digest "));
        if (std::string(name) == "unfinished") {
            text.replace(text.find(" 3\n"), 3, " 2\n");
        }
        a.sb.write(path, text, 0600);
    }
    a.sb.remove(std::string(kRecord) + "/room");
    a.sb.remove(kPointer);
}

// A second volume in the volume table and /proc/mounts, holding a newer
// patch; the newer patch's updater.
std::string second_volume(Appl& a, mode_t mode = 0755)
{
    a.sb.tmpfs("/volume2", 64 << 20, mode);
    a.sb.write("/run/keststorage/volumetab", kVolumeTable);
    a.sb.mkdir("/volume2/upd@te");
    return build_patch(a.sb, "/volume2/upd@te", newer_images(), 7600);
}

// ---------------------------------------------------------------------------
// A volume whose top others may change: they could have put root's own
// files at the names the run removes, or take what it staged away. Nothing
// is changed there, and nothing of root's is lost.

struct OpenVolume {
    std::string name;
    mode_t mode;          // of the volume's top directory
    uid_t owner;          // and its owner
    bool givenWithV;      // the volume is /volume2, given with -v; the patch is on a safe /volume1
    // What stands on the volume before the run (root's own).
    std::function<void(Sandbox&, const std::string&)> plant;
};

[[maybe_unused]] void PrintTo(const OpenVolume& v, std::ostream* os)
{
    *os << v.name;
}

class OtherUsersVolume : public ::testing::TestWithParam<OpenVolume> {};

TEST_P(OtherUsersVolume, IsRefusedBeforeAnyChange)
{
    const OpenVolume& v = GetParam();
    Appl a;
    // The patch lies where only root can change it: what is under test is
    // the volume alone.
    if (!v.givenWithV) {
        a.patchDir = "/upd@te";
    }
    setup(a, junior(), [&](Appliance& app, Patch&, Images&) {
        if (v.givenWithV) {
            app.mounts = kTwoVolumes;
        }
    });
    std::string volume = v.givenWithV ? "/volume2" : "/volume1";
    if (v.givenWithV) {
        a.sb.tmpfs(volume, 64 << 20);
    }
    v.plant(a.sb, volume);
    ASSERT_EQ(::chown(a.sb.host(volume).c_str(), v.owner, v.owner), 0);
    ASSERT_EQ(::chmod(a.sb.host(volume).c_str(), v.mode), 0);
    auto before = tree(a.sb, volume);
    a.sb.powerCuts();
    a.sb.cutRecord();
    std::vector<std::string> argv = {a.updater};
    if (v.givenWithV) {
        argv.insert(argv.end(), {"-v", volume});
    }
    Result r = a.sb.run(argv);
    std::string changes = a.sb.cutLog();
    a.sb.cutOff();

    EXPECT_EQ(r.status, 3) << r.syslogText();
    EXPECT_EQ(r.progress, "A:-3:      ");
    EXPECT_NE(r.message.find("The volume " + volume + " can be changed by other users of the system"),
              std::string::npos)
        << r.message;
    EXPECT_NE(r.message.find("then run the update again"), std::string::npos) << r.message;
    EXPECT_TRUE(r.logged("the upgrade volume " + volume + " is not safe")) << r.syslogText();
    EXPECT_EQ(tree(a.sb, volume), before) << "root's files on the volume";
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_FALSE(a.sb.exists(kPointer));
    EXPECT_EQ(changes.find(volume), std::string::npos) << "the run changed the volume:\n" << changes;
}

const OpenVolume kOpenVolumes[] = {
    // Another user renamed root's private directory to the record's name.
    {"RootsDirectoryAtTheRecordsName", 0777, 0, false,
     [](Sandbox& sb, const std::string& vol) { root_files(sb, vol + "/kestb@ckup"); }},
    // ... or root's file and directory to staged names.
    {"RootsFilesAtStagedNames", 0777, 0, false,
     [](Sandbox& sb, const std::string& vol) {
         root_files(sb, vol + "/KestUpgradePackages");
         sb.write(vol + "/checksum.kest", "root's own list", 0600);
     }},
    {"GroupWritableWithoutTheStickyBit", 0775, 0, false,
     [](Sandbox& sb, const std::string& vol) { root_files(sb, vol + "/kestb@ckup"); }},
    // The volume is another user's: they may rename anything at its top.
    {"AnotherUsersVolume", 0755, kOther, false,
     [](Sandbox& sb, const std::string& vol) { root_files(sb, vol + "/kestb@ckup"); }},
    {"AnotherUsersVolumeGivenWithV", 0755, kOther, true,
     [](Sandbox& sb, const std::string& vol) { root_files(sb, vol + "/KestUpgradePackages"); }},
    {"OpenVolumeGivenWithV", 0777, 0, true, [](Sandbox& sb, const std::string& vol) {
         sb.write(vol + "/KestUpgrade.tar", "root's own archive", 0600);
     }},
};

INSTANTIATE_TEST_SUITE_P(Volume, OtherUsersVolume, ::testing::ValuesIn(kOpenVolumes), byName);

// A record on another volume that others may change is not acted on: the
// run changes nothing, and says which volume to make safe.
TEST(OtherUsersVolume, HoldingTheRecordFoundThroughThePointer)
{
    Appl a;
    setup(a, junior(), [](Appliance& app, Patch&, Images&) { app.mounts = kTwoVolumes; });
    std::string updater = second_volume(a);
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    std::string flash = a.sb.flashState();
    auto record = tree(a.sb, kRecord);
    // The patch is elsewhere: only the volume with the record is open.
    a.sb.remove(kPatchDir);
    ASSERT_EQ(::chmod(a.sb.host("/volume1").c_str(), 0777), 0);
    Result r = a.sb.run({updater, "-v", "/volume2"});
    EXPECT_EQ(r.status, 3) << r.syslogText();
    EXPECT_NE(r.message.find("The volume /volume1 can be changed by other users"), std::string::npos) << r.message;
    EXPECT_TRUE(r.logged("the update's record on /volume1 is not acted on: the volume is not safe")) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == flash) << "nothing written or restored";
    EXPECT_EQ(tree(a.sb, kRecord), record);
    EXPECT_TRUE(a.sb.exists(kPointer));
}

// ---------------------------------------------------------------------------
// A directory of root's at the record's name on a volume nobody else can
// change: removed only when it holds what a run makes before its mark,
// otherwise kept whole under a name that says it is no record.

struct AtTheName {
    std::string name;
    mode_t volumeMode;
    std::function<void(Sandbox&)> plant;
    bool kept;
};

[[maybe_unused]] void PrintTo(const AtTheName& n, std::ostream* os)
{
    *os << n.name;
}

class RootsDirectory : public ::testing::TestWithParam<AtTheName> {};

TEST_P(RootsDirectory, IsRemovedOnlyWhenItProvesToBeWhatARunLeft)
{
    const AtTheName& n = GetParam();
    Appl a;
    setup(a, junior());
    ASSERT_EQ(::chmod(a.sb.host("/volume1").c_str(), n.volumeMode), 0);
    n.plant(a.sb);
    auto planted = tree(a.sb, kRecord);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord));
    std::vector<std::string> kept = names_with(a.sb, "/volume1", "kestb@ckup.not-a-record.");
    if (n.kept) {
        ASSERT_EQ(kept.size(), 1U) << r.syslogText();
        EXPECT_EQ(tree(a.sb, "/volume1/" + kept[0]), planted) << "kept whole";
        EXPECT_TRUE(r.logged("is root's but not the record of an update")) << r.syslogText();
        EXPECT_FALSE(r.logged("removing what an update left")) << r.syslogText();
    } else {
        EXPECT_TRUE(kept.empty());
        EXPECT_TRUE(r.logged("removing what an update left in /volume1/kestb@ckup before it changed anything"))
            << r.syslogText();
    }
}

const AtTheName kAtTheName[] = {
    {"ATool", 0755, [](Sandbox& sb) { root_files(sb, kRecord); }, true},
    // An older updater's copies of the boot files, which it never removed.
    {"OlderBootFileCopies", 0755,
     [](Sandbox& sb) {
         sb.mkdir(kRecord, 0700);
         sb.write(std::string(kRecord) + "/zImage", bytes(300 * KiB, 5), 0600);
         sb.write(std::string(kRecord) + "/rd.gz", bytes(300 * KiB, 6), 0600);
     },
     true},
    // A stray file beside the room: not only what a run begins with.
    {"RoomAndAFile", 01777,
     [](Sandbox& sb) {
         sb.mkdir(kRecord, 0700);
         sb.write(std::string(kRecord) + "/room", std::string(64 * KiB, '\0'), 0600);
         sb.write(std::string(kRecord) + "/report.txt", "root's report", 0600);
     },
     true},
    // What a run cut before its mark leaves.
    {"WhatARunBeginsWith", 01777,
     [](Sandbox& sb) {
         sb.mkdir(kRecord, 0700);
         sb.write(std::string(kRecord) + "/room", std::string(64 * KiB, '\0'), 0600);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Record, RootsDirectory, ::testing::ValuesIn(kAtTheName), byName);

// ---------------------------------------------------------------------------
// The record of the updater before this one (an older mark, no digests, no
// pointer) on /volume1, then a newer patch given /volume2: the run looks on
// every volume of the volume table, undoes it before its own first change,
// then updates, or fails and puts everything back.

class OlderRecord : public ::testing::TestWithParam<bool> {};

TEST_P(OlderRecord, OnAnotherVolumeIsFoundAndUndone)
{
    const bool failing = GetParam();
    Appl a;
    setup(a, junior(), [](Appliance& app, Patch&, Images&) { app.mounts = kTwoVolumes; });
    std::string updater = second_volume(a);
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    make_older_record(a);
    ASSERT_FALSE(a.sb.exists(kPointer));

    if (failing) {
        a.sb.flashFault("write", "3", "1-3");  // vendor, which the cut run never reached
    }
    Result r = a.sb.run({updater, "-v", "/volume2"});
    a.sb.clearFlashFaults();
    EXPECT_TRUE(r.logged("an update's record without its pointer is on /volume1")) << r.syslogText();
    EXPECT_TRUE(r.logged("undoing the unfinished update of /volume1/upd@te")) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kRecord)) << r.syslogText();
    EXPECT_FALSE(a.sb.exists("/volume2/kestb@ckup"));
    EXPECT_FALSE(a.sb.exists(kPointer));
    if (failing) {
        EXPECT_EQ(r.status, 20) << r.syslogText();
        EXPECT_TRUE(a.sb.flashState() == a.before) << r.syslogText();
        EXPECT_EQ(r.message, "") << "everything was put back";
    } else {
        EXPECT_EQ(r.status, 0) << r.syslogText();
        const Images im = newer_images();
        EXPECT_TRUE(starts_with_image(a.sb.flashPartition(1), im.zImage) &&
                    starts_with_image(a.sb.flashPartition(2), im.rd))
            << r.syslogText();
        EXPECT_TRUE(a.sb.exists("/volume2/KestUpgrade.tar"));
    }
}

INSTANTIATE_TEST_SUITE_P(Record, OlderRecord, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Failing" : "Clean"); });

// ---------------------------------------------------------------------------
// The pointer without its record (a support engineer's clean-up, a disk
// error): damage when the record's run had begun to change the boot medium,
// what a cut left when it had not.

TEST(PointerWithoutItsRecord, OverAChangedMediumIsDamage)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    a.sb.remove(kRecord);
    std::string flash = a.sb.flashState();
    std::string pointer = a.sb.read(kPointer);
    fail_rd(a.sb);
    Result r = a.sb.run({a.updater});
    a.sb.clearFlashFaults();
    EXPECT_EQ(r.status, 15) << r.syslogText();
    EXPECT_NE(r.message.find(kDoNotRestart), std::string::npos) << r.message;
    EXPECT_TRUE(r.logged("its record is gone, but the record's run had begun to change the boot medium"))
        << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == flash) << "nothing written or restored";
    EXPECT_EQ(a.sb.read(kPointer), pointer) << "kept as it is";
    EXPECT_FALSE(a.sb.exists(kRecord));
}

TEST(PointerWithoutItsRecord, OverAnUnchangedMediumIsWhatACutLeft)
{
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    // Cut as the record's mark is put in place: the pointer is written, the
    // medium untouched.
    a.sb.cutAt("rename", 1, std::string(kRecord) + "/unfinished");
    ASSERT_EQ(a.sb.run({a.updater}).status, -9);
    a.sb.cutOff();
    ASSERT_TRUE(a.sb.exists(kPointer));
    a.sb.remove(kRecord);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_FALSE(a.sb.exists(kPointer));
    EXPECT_FALSE(a.sb.exists(kRecord));
}

// A cut as the pointer was rewritten leaves its temporary file beside it:
// the next run takes it away with what else the cut left.
TEST(PointerWithoutItsRecord, TemporaryFileACutLeftGoes)
{
    Appl a;
    setup(a, junior());
    a.sb.write("/.kest.record.kest-new.Q7xk2P", "kest-update-record-at 2\nvol", 0600);
    a.sb.write("/.kest.record.kest-new.root-notes", "not a writer's name", 0600);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_FALSE(a.sb.exists("/.kest.record.kest-new.Q7xk2P"));
    EXPECT_TRUE(a.sb.exists("/.kest.record.kest-new.root-notes")) << "only what a writer of the pointer leaves goes";
}

// ---------------------------------------------------------------------------
// A group update refused over an unfinished record: the message says
// whether the system may be restarted.

TEST(GroupUpdate, RefusedOverAHalfWrittenMediumSaysNotToRestart)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    auto record = tree(a.sb, kRecord);
    Result r = a.sb.run({a.updater, "-g"});
    EXPECT_EQ(r.status, 15) << r.syslogText();
    EXPECT_NE(r.message.find(kDoNotRestart), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("run a regular update first to complete or undo it"), std::string::npos) << r.message;
    EXPECT_EQ(tree(a.sb, kRecord), record);
}

TEST(GroupUpdate, RefusedBeforeTheMediumChangedSaysOnlyWhatToRun)
{
    Appl a;
    a.sb.powerCuts();
    setup(a, junior());
    // Cut as the flash backup's first copy is written: the record is made,
    // the medium untouched.
    a.sb.flashFault("kill-ddread", "0", "1");
    ASSERT_EQ(a.sb.run({a.updater}).status, -9);
    a.sb.clearFlashFaults();
    ASSERT_TRUE(a.sb.exists(std::string(kRecord) + "/unfinished"));
    Result r = a.sb.run({a.updater, "-g"});
    EXPECT_EQ(r.status, 15) << r.syslogText();
    EXPECT_EQ(r.message,
              "extramsg=\"An earlier update of this system did not finish. Please run a regular update first to "
              "complete or undo it.\"\n");
}

// ---------------------------------------------------------------------------
// A refusal over a damaged backup keeps the record byte for byte: the room
// for an undo is given back only when the undo goes ahead.

class DamagedBackup : public ::testing::TestWithParam<bool> {};

TEST_P(DamagedBackup, RefusalKeepsTheRecordByteForByte)
{
    const bool emmcModel = GetParam();
    Appl a;
    if (emmcModel) {
        add_boot_partition(a);
    }
    setup(a, junior(), emmcModel ? emmc : std::function<void(Appliance&, Patch&, Images&)>{});
    if (emmcModel) {
        list_kept_rd(a.sb, kPatchDir);
        a.before = a.sb.flashState();
    }
    ASSERT_EQ(cut_at_rd(a, {a.updater}).status, -9);
    std::string copy = std::string(kRecord) + (emmcModel ? "/zImage" : "/mtd_zImage");
    ASSERT_TRUE(a.sb.exists(copy)) << "no copy at " << copy;
    std::string bytes = a.sb.read(copy);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x5A);
    a.sb.write(copy, bytes, 0600);
    auto record = tree(a.sb, kRecord);
    ASSERT_TRUE(record.count("room"));
    std::string flash = a.sb.flashState();

    // A newer patch: the unfinished record is another patch's, to undo first.
    std::string updater = build_patch(a.sb, "/volume1/upd@te.2", newer_images(), 7600);
    if (emmcModel) {
        list_kept_rd(a.sb, "/volume1/upd@te.2");
    }
    Result r = a.sb.run({updater});
    EXPECT_EQ(r.status, 15) << r.syslogText();
    EXPECT_NE(r.message.find(kDoNotRestart), std::string::npos) << r.message;
    EXPECT_TRUE(r.logged("cannot be trusted")) << r.syslogText();
    EXPECT_EQ(tree(a.sb, kRecord), record) << "the record, its room included, as it was";
    EXPECT_TRUE(a.sb.flashState() == flash);
}

INSTANTIATE_TEST_SUITE_P(Record, DamagedBackup, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Emmc" : "Mtd"); });

// ---------------------------------------------------------------------------
// Another user makes a directory at the message file's name again and again
// while the run's rollback fails: the front end still reads that the system
// must not be restarted.

TEST(MessageName, RetakenInALoopDuringAFailedRollback)
{
    Appl a;
    setup(a, junior());
    a.sb.flashFault("write", "1", 0);  // zImage never takes a write: the rollback fails too
    std::string message = a.sb.host("/tmp/update.message");
    pid_t racer = ::fork();
    if (racer == 0) {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
            ::_exit(1);
        }
        for (;;) {
            (void)::mkdir(message.c_str(), 0777);
        }
    }
    Result r = a.sb.run({a.updater});
    ::kill(racer, SIGKILL);
    ::waitpid(racer, nullptr, 0);
    a.sb.clearFlashFaults();
    EXPECT_EQ(r.status, 20) << r.syslogText();
    EXPECT_EQ(r.progress, "P:-20:      ");
    EXPECT_NE(r.message.find(kDoNotRestart), std::string::npos) << "the message: [" << r.message << "]\n"
                                                               << r.syslogText();
    auto st = a.sb.lstat("/tmp/update.message");
    EXPECT_TRUE(st.exists && st.uid == 0 && S_ISREG(st.mode));
}

// ---------------------------------------------------------------------------
// A second name of a patch file, which anyone can make where hard links are
// not protected, lets nobody change it: the update goes on, and the log
// says what it found.

TEST(PatchFile, WithASecondNameIsUsed)
{
    Appl a;
    setup(a, junior());
    a.sb.mkdir("/volume1/public", 0777);
    for (const char* name : {"vendor", "zImage"}) {
        ASSERT_EQ(::link(a.sb.host(std::string(kPatchDir) + "/" + name).c_str(),
                         a.sb.host(std::string("/volume1/public/") + name).c_str()),
                  0);
    }
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("the patch file /volume1/upd@te/vendor has 2 names")) << r.syslogText();
    EXPECT_EQ(r.message.find("can be changed by other users"), std::string::npos) << r.message;
    EXPECT_TRUE(starts_with_image(a.sb.flashPartition(3), a.images.vendor));
}

}  // namespace
