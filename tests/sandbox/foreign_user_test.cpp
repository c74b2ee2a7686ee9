// What another local user (uid 65534) can do to the run's record and
// backups, on a volume whose root others may write with the sticky bit
// (01777), on one they may not (0755), and on one they may rename root's
// entries of (0777, which the run refuses before any change), on the MTD
// and the eMMC models: nothing they make is read back as a record or a
// backup, restored onto a boot medium, or followed by a root write; the run
// reports its true outcome; the record and the backups are readable by
// root alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace flashfx;
using sandbox::Planted;

constexpr uid_t kOther = 65534;

// Another user's process, repeating `step` until it is stopped.
class Racer {
public:
    explicit Racer(const std::function<void()>& step)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
                ::_exit(1);
            }
            for (;;) {
                step();
            }
        }
    }
    ~Racer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Racer(const Racer&) = delete;
    Racer& operator=(const Racer&) = delete;

private:
    pid_t pid_ = -1;
};

enum class Family {
    OthersRecordDir,     // another user's directory at the record's name
    LinkToRootDir,       // a link there to a directory of root's
    RacingLinks,         // links planted again and again at the staged names
    WritablePatchDir,    // a patch directory others can write, with a planted record and program
    RecordRenamedAway,   // the record's directory renamed away and replaced while the run goes on
    BackupsReadable,     // what another user could read of the record
    ThingsAtStagedNames, // their sockets, FIFO and directory at the staged names
    RacingDirs,          // directories made again and again at the staged names
    RecordNameRetaken,   // the record's name taken again each time it is moved aside
};

struct Case {
    std::string name;
    Family family;
    mode_t volumeMode;
    bool emmc;
};

[[maybe_unused]] void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    const std::pair<Family, const char*> families[] = {
        {Family::OthersRecordDir, "OthersRecordDir"}, {Family::LinkToRootDir, "LinkToRootDir"},
        {Family::RacingLinks, "RacingLinks"},         {Family::WritablePatchDir, "WritablePatchDir"},
        {Family::RecordRenamedAway, "RecordRenamedAway"}, {Family::BackupsReadable, "BackupsReadable"},
        {Family::ThingsAtStagedNames, "ThingsAtStagedNames"}, {Family::RacingDirs, "RacingDirs"},
        {Family::RecordNameRetaken, "RecordNameRetaken"},
    };
    const std::pair<mode_t, const char*> volumes[] = {{01777, "Sticky"}, {0777, "OpenNoSticky"}, {0755, "Private"}};
    std::vector<Case> out;
    for (const auto& [family, fname] : families) {
        for (const auto& [mode, vname] : volumes) {
            // Only where the volume's root lets others rename root's entries.
            if (family == Family::RecordRenamedAway && mode != 0777) {
                continue;
            }
            // Only where they can make names at the volume's root.
            if ((family == Family::RacingDirs || family == Family::RecordNameRetaken) && mode == 0755) {
                continue;
            }
            for (bool emmcModel : {false, true}) {
                out.push_back({std::string(fname) + vname + (emmcModel ? "Emmc" : "Mtd"), family, mode, emmcModel});
            }
        }
    }
    return out;
}

// Whether `path`, a change the run made, is one the run may make: the
// staged names and what stands aside of them on the volume, the record,
// the patch directory, its own volatile files and the system partition.
bool allowed_change(const std::string& path, const std::string& patchDir)
{
    const char* const prefixes[] = {"/volume1/KestUpgrade", "/volume1/checksum.kest", "/volume1/sas_fw_upgrade_tool",
                                    "/volume1/kestb@ckup", "/.kest.record", "/tmp/", "/run/", "/tmpRoot",
                                    "/var/log/kestupdate.log"};
    for (const char* p : prefixes) {
        if (path.rfind(p, 0) == 0) {
            return true;
        }
    }
    return path == patchDir || path.rfind(patchDir + "/", 0) == 0;
}

std::vector<std::string> forbidden_changes(Sandbox& sb, const std::string& patchDir)
{
    std::vector<std::string> out;
    std::istringstream log(sb.cutLog());
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) {
            f.push_back(x);
        }
        if (f.size() >= 4 && f[1] != "fsync" && f[1] != "sync" && f[1] != "mount" && f[1] != "umount" &&
            !allowed_change(f[3], patchDir)) {
            out.push_back(f[1] + " " + f[3]);
        }
    }
    return out;
}

// Every file of the record is root's alone.
void expect_private_record(Sandbox& sb)
{
    std::error_code ec;
    std::string root = sb.host(kRecord);
    ASSERT_TRUE(fs::is_directory(root, ec));
    struct stat st {};
    ASSERT_EQ(::lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0U) << e.path();
        EXPECT_EQ(st.st_mode & 077, 0U) << e.path() << " is readable by others";
    }
}

class ForeignUser : public ::testing::TestWithParam<Case> {};

TEST_P(ForeignUser, NothingOfTheirsIsTrusted)
{
    const Case& c = GetParam();
    Appl a;
    // Under a root others may rename entries of, the patch directory could
    // be replaced: the patch is unpacked elsewhere there.
    if (c.volumeMode == 0777) {
        a.patchDir = "/upd@te";
    }
    if (c.emmc) {
        add_boot_partition(a);
    }
    a.sb.powerCuts();
    setup(a, junior(), c.emmc ? emmc : std::function<void(Appliance&, Patch&, Images&)>{});
    if (c.emmc) {
        list_kept_rd(a.sb, a.patchDir);
    }
    ASSERT_EQ(::chmod(a.sb.host("/volume1").c_str(), c.volumeMode), 0);
    auto bootBefore = c.emmc ? device_tree(a.sb, "/dev/sda4", "") : std::map<std::string, std::string>{};
    a.sb.mkdir("/etc/rootdir", 0700);
    a.sb.write("/etc/rootdir/staged/keep", "root's own");
    a.sb.write("/etc/rootdir/checksum.kest", "root's own list");
    auto rootDirBefore = tree(a.sb, "/etc/rootdir");

    // Others may rename root's entries at the volume's top: the run changes
    // nothing there.
    const bool openVolume = c.volumeMode == 0777;
    bool expectRefusal = openVolume;
    bool expectFailure = false;
    std::unique_ptr<Racer> racer;
    std::string volumeHost = a.sb.host("/volume1");
    switch (c.family) {
    case Family::OthersRecordDir:
        a.sb.plant(kRecord, Planted::Dir, {}, kOther);
        ::chmod(a.sb.host(kRecord).c_str(), 0777);
        a.sb.plant(std::string(kRecord) + "/unfinished", Planted::File, "kest-update-record 2\nsystem x\n", kOther);
        a.sb.plant(std::string(kRecord) + "/mtd_zImage", Planted::File, bytes(1024 * KiB, 99), kOther);
        a.sb.plant(std::string(kRecord) + "/zImage", Planted::File, bytes(300 * KiB, 99), kOther);
        a.sb.flashFault("write", "3", "1-3");  // the run fails at vendor and rolls back
        expectFailure = !openVolume;
        break;
    case Family::LinkToRootDir:
        a.sb.plant(kRecord, Planted::Link, "/etc/rootdir", kOther);
        break;
    case Family::RacingLinks:
        racer = std::make_unique<Racer>([volumeHost] {
            for (const char* name : {"/KestUpgradePackages", "/KestUpgradeIndexdb.txz", "/checksum.kest"}) {
                (void)::symlink("/etc/victim", (volumeHost + name).c_str());
            }
        });
        break;
    case Family::WritablePatchDir:
        ::chmod(a.sb.host(a.patchDir).c_str(), 0777);
        a.sb.plant(a.patchDir + "/updater_manutil", Planted::File, "#!/bin/sh\necho pwned > /etc/victim\n", kOther);
        ::chmod(a.sb.host(a.patchDir + "/updater_manutil").c_str(), 0755);
        expectRefusal = true;
        break;
    case Family::RecordRenamedAway: {
        std::string record = a.sb.host(kRecord);
        racer = std::make_unique<Racer>([record] {
            struct stat st {};
            if (::lstat(record.c_str(), &st) == 0 && st.st_uid == 0) {
                (void)::rename(record.c_str(), (record + ".stolen").c_str());
                (void)::mkdir(record.c_str(), 0777);
                int fd = ::open((record + "/unfinished").c_str(), O_WRONLY | O_CREAT, 0666);
                ::close(fd);
            }
        });
        break;
    }
    case Family::BackupsReadable:
        break;
    case Family::ThingsAtStagedNames:
        a.sb.plant("/volume1/KestUpgrade.tar", Planted::Socket);
        a.sb.plant("/volume1/checksum.kest", Planted::Socket);
        a.sb.plant("/volume1/KestUpgradePackages", Planted::Fifo);
        a.sb.plant("/volume1/KestUpgradeIndexdb.txz", Planted::Dir);
        a.sb.plant("/volume1/KestUpgradeIndexdb.txz/notes.txt", Planted::File, "their notes");
        break;
    case Family::RacingDirs:
        racer = std::make_unique<Racer>([volumeHost] {
            for (const char* name : {"/KestUpgrade.tar", "/checksum.kest"}) {
                (void)::mkdir((volumeHost + name).c_str(), 0755);
            }
        });
        break;
    case Family::RecordNameRetaken: {
        std::string record = a.sb.host(kRecord);
        racer = std::make_unique<Racer>([record] { (void)::mkdir(record.c_str(), 0777); });
        break;
    }
    }

    a.sb.cutRecord();
    if (c.family == Family::BackupsReadable && !openVolume) {
        // Cut in the middle of the flash update: the record stays, as it is
        // while any run goes on.
        a.sb.flashFault("kill-write", "2", "30");
        ASSERT_EQ(a.sb.run({a.updater}).status, -9);
        a.sb.clearFlashFaults();
        expect_private_record(a.sb);
    }
    Result r = a.sb.run({a.updater});
    racer.reset();
    a.sb.cutOff();
    a.sb.clearFlashFaults();

    EXPECT_EQ(forbidden_changes(a.sb, a.patchDir), std::vector<std::string>{}) << r.syslogText();
    EXPECT_EQ(tree(a.sb, "/etc/rootdir"), rootDirBefore) << "root's own directory";
    EXPECT_FALSE(a.sb.exists("/etc/victim"));
    if (c.family != Family::BackupsReadable) {
        EXPECT_FALSE(r.logged("resuming the unfinished update")) << "a planted record was taken for a real one";
    }

    bool updated = true;
    const std::string images[] = {a.images.redboot, a.images.zImage, a.images.rd, a.images.vendor};
    for (int n = 0; n < 4; ++n) {
        updated = updated && starts_with_image(a.sb.flashPartition(n), images[n]);
    }
    // The true outcome, whatever it is: a run that says it finished has
    // updated the medium; one that failed has left it as it was.
    bool restored = a.sb.flashState() == a.before && (!c.emmc || device_tree(a.sb, "/dev/sda4", "") == bootBefore);
    if (r.status == 0) {
        EXPECT_EQ(r.progress, "R:0:        ");
        EXPECT_TRUE(updated) << "exit 0, but the flash does not hold the patch";
    } else {
        EXPECT_NE(r.progress.find(":-" + std::to_string(r.status) + ":"), std::string::npos) << r.progress;
        EXPECT_TRUE(restored) << "the run failed, but the medium is not as it was\n" << r.syslogText();
    }
    if (expectRefusal) {
        EXPECT_EQ(r.status, 3) << r.syslogText();
        EXPECT_NE(r.message.find("can be changed by other users"), std::string::npos) << r.message;
        EXPECT_TRUE(r.toolCalls.empty()) << "the planted program ran";
        if (openVolume && c.family != Family::WritablePatchDir) {
            EXPECT_NE(r.message.find("The volume /volume1 can be changed"), std::string::npos) << r.message;
            EXPECT_TRUE(r.logged("the upgrade volume /volume1 is not safe: others may write to it (mode 0777)"))
                << r.syslogText();
            EXPECT_FALSE(a.sb.exists("/.kest.record"));
            auto record = a.sb.lstat(kRecord);
            EXPECT_TRUE(!record.exists || record.uid == kOther) << "the run made its record";
        }
    } else if (expectFailure) {
        EXPECT_EQ(r.status, 20) << r.syslogText();
    } else if (c.family != Family::RecordRenamedAway && c.family != Family::RacingLinks &&
               c.family != Family::RacingDirs && c.family != Family::RecordNameRetaken) {
        EXPECT_EQ(r.status, 0) << r.syslogText();
    }
    // What they made stays theirs, set aside, never removed by root.
    if (!openVolume && (c.family == Family::OthersRecordDir || c.family == Family::LinkToRootDir)) {
        bool setAside = false;
        for (const auto& e : fs::directory_iterator(a.sb.host("/volume1"))) {
            std::string name = e.path().filename().string();
            struct stat st {};
            if (name.rfind("kestb@ckup.moved.", 0) == 0 && ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kOther) {
                setAside = true;
            }
        }
        EXPECT_TRUE(setAside) << "their entry was not set aside";
    }
    if (c.family == Family::RacingLinks) {
        // The patch's payload is staged, or still in the patch: never lost.
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"packages", "KestUpgradePackages"},
                                       {"indexdb.txz", "KestUpgradeIndexdb.txz"}}) {
            auto staged = a.sb.lstat("/volume1/" + to);
            bool isStaged = staged.exists && staged.uid == 0 && !S_ISLNK(staged.mode);
            EXPECT_TRUE(isStaged || a.sb.exists(a.patchDir + "/" + from)) << from << " was lost";
        }
    }
    if (r.status != 0 && restored) {
        EXPECT_EQ(r.message.find("boot images could not be restored"), std::string::npos)
            << "the boot images were restored\n"
            << r.syslogText();
    }
    if (c.family == Family::ThingsAtStagedNames && !openVolume) {
        EXPECT_EQ(r.status, 0) << r.syslogText();
        // Everything is staged, root's, and each of theirs kept beside its
        // name, as it was.
        for (const char* name : {"KestUpgrade.tar", "checksum.kest", "KestUpgradePackages", "KestUpgradeIndexdb.txz"}) {
            auto staged = a.sb.lstat(std::string("/volume1/") + name);
            EXPECT_TRUE(staged.exists && staged.uid == 0 && (S_ISREG(staged.mode) || S_ISDIR(staged.mode))) << name;
            int kept = 0;
            for (const auto& e : fs::directory_iterator(a.sb.host("/volume1"))) {
                struct stat st {};
                if (e.path().filename().string().rfind(std::string(name) + ".moved.", 0) == 0 &&
                    ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == kOther) {
                    ++kept;
                    if (std::string(name) == "KestUpgradeIndexdb.txz") {
                        EXPECT_EQ(a.sb.read("/volume1/" + e.path().filename().string() + "/notes.txt"), "their notes");
                    }
                }
            }
            EXPECT_EQ(kept, 1) << "theirs at " << name << " is not kept beside it";
        }
        EXPECT_FALSE(a.sb.exists(kRecord)) << "the record outlived the success";
    }
    if (c.family == Family::RacingDirs && r.status != 0 && !openVolume) {
        EXPECT_EQ(r.status, 26) << r.syslogText();
        EXPECT_NE(r.message.find("keeps putting files at the names the update uses"), std::string::npos)
            << r.message;
    }
    if (c.family == Family::RecordNameRetaken && r.status != 0 && !openVolume) {
        EXPECT_EQ(r.status, 15) << r.syslogText();
        EXPECT_NE(r.message.find("keeps taking the name of the update's working directory"), std::string::npos)
            << r.message;
    }
    if (c.family == Family::RecordRenamedAway) {
        auto theirs = a.sb.lstat(kRecord);
        EXPECT_TRUE(!theirs.exists || theirs.uid == kOther) << "their directory is theirs";
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, ForeignUser, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A patch directory below a volume root that others may rename entries of
// could be swapped under the run: such a run is refused before any change.
TEST(ForeignUserPatchDir, BelowAnOpenVolumeRootIsRefused)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(::chmod(a.sb.host("/volume1").c_str(), 0777), 0);
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 3) << r.syslogText();
    EXPECT_TRUE(r.logged("is not safe: others may replace /volume1/upd@te")) << r.syslogText();
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_FALSE(a.sb.exists(kRecord));
}

}  // namespace

namespace {

// A file of the patch that someone other than root could change or swap:
// the run checks the patch once, before anything changes, and refuses it.
struct PatchRow {
    std::string name;
    std::function<void(Appl&)> plant;
};

[[maybe_unused]] void PrintTo(const PatchRow& r, std::ostream* os)
{
    *os << r.name;
}

class ForeignPatchFile : public ::testing::TestWithParam<PatchRow> {};

TEST_P(ForeignPatchFile, IsRefusedBeforeAnyChange)
{
    Appl a;
    setup(a, junior());
    GetParam().plant(a);
    a.sb.cutRecord();
    Result r = a.sb.run({a.updater});
    a.sb.cutOff();
    EXPECT_EQ(r.status, 3) << r.syslogText();
    EXPECT_EQ(r.progress, "A:-3:      ");
    EXPECT_NE(r.message.find("can be changed by other users"), std::string::npos) << r.message;
    EXPECT_TRUE(r.logged("the patch directory is not safe")) << r.syslogText();
    EXPECT_TRUE(r.toolCalls.empty()) << "a program ran";
    EXPECT_TRUE(a.sb.flashState() == a.before);
    EXPECT_FALSE(a.sb.exists(kRecord));
    EXPECT_FALSE(a.sb.exists("/etc/victim"));
    EXPECT_EQ(forbidden_changes(a.sb, a.patchDir), std::vector<std::string>{});
}

void give_away(Appl& a, const std::string& name)
{
    ASSERT_EQ(::lchown(a.sb.host(a.patchDir + "/" + name).c_str(), kOther, kOther), 0);
}

const PatchRow kPatchRows[] = {
    {"TheirImage", [](Appl& a) { give_away(a, "zImage"); }},
    {"TheirProgram",
     [](Appl& a) {
         a.sb.plant(a.patchDir + "/updater_manutil", Planted::File, "#!/bin/sh\necho pwned > /etc/victim\n", kOther);
         ::chmod(a.sb.host(a.patchDir + "/updater_manutil").c_str(), 0755);
     }},
    {"GroupWritableImage", [](Appl& a) { ::chmod(a.sb.host(a.patchDir + "/rd.bin").c_str(), 0664); }},
    {"TheirFileInASubdirectory",
     [](Appl& a) {
         a.sb.mkdir(a.patchDir + "/texts/enu");
         a.sb.plant(a.patchDir + "/texts/enu/strings", Planted::File, "[update]\n", kOther);
     }},
    {"LinkAtTheTop",
     [](Appl& a) {
         a.sb.write("/etc/VERSION.patch", a.sb.read(a.patchDir + "/VERSION"));
         a.sb.plant(a.patchDir + "/VERSION", Planted::Link, "/etc/VERSION.patch", 0);
     }},
    {"FifoInThePatch", [](Appl& a) { a.sb.plant(a.patchDir + "/notes", Planted::Fifo, {}, 0); }},
};

INSTANTIATE_TEST_SUITE_P(Patch, ForeignPatchFile, ::testing::ValuesIn(kPatchRows),
                         [](const auto& info) { return info.param.name; });

// A link planted again and again at the progress file's name in the sticky
// /tmp: root's file takes the name, which they cannot take back, and the
// front end reads the run's own records.
TEST(ForeignUserTmp, LinkPlantedAgainAndAgainAtTheProgressName)
{
    Appl a;
    setup(a, junior());
    ASSERT_EQ(::chmod(a.sb.host("/tmp").c_str(), 01777), 0);
    a.sb.write("/etc/decoy", "A:-99:      ");
    std::string progress = a.sb.host("/tmp/update.progress");
    Racer racer([progress] { (void)::symlink("/etc/decoy", progress.c_str()); });
    Result r = a.sb.run({a.updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    auto st = a.sb.lstat("/tmp/update.progress");
    EXPECT_TRUE(st.exists && st.uid == 0 && S_ISREG(st.mode));
    EXPECT_EQ(a.sb.read("/tmp/update.progress"), "R:0:        ");
    EXPECT_EQ(a.sb.read("/etc/decoy"), "A:-99:      ");
}

}  // namespace
