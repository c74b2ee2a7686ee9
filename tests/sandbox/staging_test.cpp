// Staging a whole patch on a simulated appliance: decompress or move by the
// space rule, the checksum file, the extra payloads, the recover patch, and
// every way staging can fail.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <fstream>
#include <regex>

#include <klib/cksum.h>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Appliance;
using sandbox::Patch;
using sandbox::Result;
using sandbox::Sandbox;


std::vector<int> progress_values(const std::vector<std::string>& records, char stage)
{
    std::vector<int> values;
    for (const std::string& r : records) {
        if (r[0] == stage) {
            values.push_back(std::stoi(r.substr(2)));
        }
    }
    return values;
}

Result run_recording(Sandbox& sb, const std::vector<std::string>& argv, std::vector<std::string>& records)
{
    sandbox::RunOptions opts;
    opts.onProgress = [&](const std::string& p) { records.push_back(p); };
    return sb.run(argv, opts);
}

// 0 when the directory matches its checksum list, checked by the library
// inside the sandbox (where /usr/bin/cksum is the appliance's).
uint32_t verify(Sandbox& sb, const std::string& dir)
{
    sandbox::Result r = sb.call([&] { return KLIBCCksumCheckDir(dir.c_str()) == 0 ? 0 : 1; });
    return static_cast<uint32_t>(r.status);
}

TEST(Staging, DecompressesWithProgressAndChecksum)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    Patch patch;
    patch.rootBytes = 8 << 20;
    std::string updater = patch.build(sb, kPatchDir);
    std::vector<std::string> records;
    Result r = run_recording(sb, {updater}, records);
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_TRUE(r.logged("Decompress hda1.tgz to KestUpgrade.tar"));

    // Staged: the archive unpacked with its checksum file, the payloads moved.
    EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar"));
    EXPECT_FALSE(sb.exists("/volume1/KestUpgrade.tar.gz"));
    EXPECT_TRUE(sb.exists("/volume1/KestUpgradePackages/KestPkgA.kpk"));
    EXPECT_TRUE(sb.exists("/volume1/KestUpgradeIndexdb.txz"));
    EXPECT_FALSE(sb.exists(std::string(kPatchDir) + "/packages"));
    EXPECT_TRUE(sb.exists(std::string(kPatchDir) + "/hda1.tgz")) << "decompressing keeps the patch's archive";
    std::string list = sb.read("/volume1/checksum.kest");
    EXPECT_TRUE(std::regex_match(list, std::regex(R"(\d+ \d+ KestUpgrade\.tar \d+ \d+\n)"))) << list;
    EXPECT_EQ(verify(sb, "/volume1"), 0U);

    // The recover patch is on the system partition and passes -a.
    sb.mountDevice("/dev/md0", "/mnt");
    EXPECT_TRUE(sb.exists("/mnt/.kest/patch/VERSION"));
    Result check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 0) << check.syslogText();
    sb.unmount("/mnt");

    // Progress as the front end sees it (sampled): stage C values never fall.
    std::vector<int> c = progress_values(records, 'C');
    ASSERT_FALSE(c.empty());
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    EXPECT_LE(c.back(), 100);
}

TEST(Staging, RecoverCheckCatchesATamperedRecoverPatch)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    std::string updater = Patch{}.build(sb, kPatchDir);
    ASSERT_EQ(sb.run({updater}).status, 0);
    sb.mountDevice("/dev/md0", "/mnt");
    std::string version = sb.read("/mnt/.kest/patch/VERSION");
    version[version.size() / 2] ^= 1;
    sb.write("/mnt/.kest/patch/VERSION", version);
    Result check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 255);
    EXPECT_TRUE(check.logged("KESTBootVerifyPatch(")) << check.syslogText();
    EXPECT_TRUE(check.logged("fail to verify recover patch at /mnt/.kest/patch"));
    sb.unmount("/mnt");
}

// The space rule: decompress at free = need + 10240 KB, move at one KB less.
TEST(Staging, SpaceBoundaryDecidesDecompressOrMove)
{
    for (long long margin : {10240LL, 10239LL}) {
        Sandbox sb;
        Appliance a;
        a.apply(sb);
        Patch patch;
        std::string updater = patch.build(sb, kPatchDir);
        struct statfs st {};
        ASSERT_EQ(::statfs(sb.host("/volume1").c_str(), &st), 0);
        long long freeKb = static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail) / 1024;
        // Before staging decides, the run's record on the volume (its mark
        // and the staging journal: a page each on this tmpfs, and the room
        // kept for an undo) has taken its room there.
        long long atDecision = freeKb - 2 * static_cast<long long>(st.f_bsize) / 1024 - 64;
        // The rest of the need goes into a size that nothing else looks at.
        patch.version.packageExtractSize = 0;
        patch.version.indexdbExtractSize = atDecision - margin - patch.version.extractSize;
        patch.version.write(sb, kPatchDir);
        sb.checksumList(kPatchDir, {"VERSION", "updater", "noflashupdate"});
        ASSERT_EQ(::statfs(sb.host("/volume1").c_str(), &st), 0);
        ASSERT_EQ(static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail) / 1024, freeKb);

        Result r = sb.run({updater});
        ASSERT_EQ(r.status, 0) << r.syslogText();
        if (margin == 10240) {
            EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar")) << r.syslogText();
        } else {
            EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar.gz")) << r.syslogText();
            EXPECT_FALSE(sb.exists(std::string(kPatchDir) + "/hda1.tgz")) << "moving takes the archive";
            EXPECT_TRUE(r.logged("Require " + std::to_string(atDecision + 1) + " KB > free space " +
                                 std::to_string(atDecision) + " KB"))
                << r.syslogText();
            EXPECT_EQ(verify(sb, "/volume1"), 0U);
        }
    }
}

TEST(Staging, ZeroSizesMoveTheArchive)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    Patch patch;
    std::string updater = patch.build(sb, kPatchDir);
    std::string text = sb.read(std::string(kPatchDir) + "/VERSION");
    text = std::regex_replace(text, std::regex("(extractsize|packageextractsize)=\"[0-9]+\""), "$1=\"0\"");
    sb.write(std::string(kPatchDir) + "/VERSION", text);
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("Bad parameters 0"));
    EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar.gz"));
}

struct Failure {
    const char* name;
    std::function<void(Sandbox&, Appliance&, Patch&)> before;  // before the patch is built
    std::function<void(Sandbox&)> after;                       // after it is built
    std::vector<std::string> extraArgs;
    const char* log;
    const char* patchDir = kPatchDir;
};

[[maybe_unused]] void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

const Failure kFailures[] = {
    {"CorruptArchive", [](Sandbox&, Appliance&, Patch& p) { p.corruptArchive = true; }, nullptr, {},
     "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/KestUpgrade.tar) fail."},
    // The volume holds the patch (the updater of whichever build runs here
    // among it) and 5 MiB more: the archive unpacks to 16 MiB.
    {"VolumeFillsUp",
     [](Sandbox&, Appliance& a, Patch& p) {
         a.volumeBytes = static_cast<size_t>(std::filesystem::file_size(sandbox::appliance_build().updater)) +
                         (5 << 20);
         p.rootBytes = 16 << 20;
     },
     nullptr, {"-x"}, "UPDTExecute(/usr/bin/xz -cd"},
    {"XzKilledBySignal", nullptr, [](Sandbox& sb) { sb.fakeTool("/usr/bin/xz", "kill -9 $$"); }, {},
     "UPDTExecute(/usr/bin/xz -cd"},
    {"XzExitsNonZero", nullptr, [](Sandbox& sb) { sb.fakeTool("/usr/bin/xz", "echo partial; exit 1"); }, {},
     "UPDTExecute(/usr/bin/xz -cd"},
    {"ArchiveIsNoFile", nullptr,
     [](Sandbox& sb) {
         sb.remove("/volume1/upd@te/hda1.tgz");
         sb.mkdir("/volume1/upd@te/hda1.tgz");
     },
     {}, "UPDTExecute(/usr/bin/xz -cd"},
    {"ChecksumToolFails", nullptr, [](Sandbox& sb) { sb.fakeTool("/usr/bin/cksum", "exit 1"); }, {},
     "Failed to write checksum of /volume1/KestUpgrade.tar under /volume1"},
    // From a patch on another file system the archive is copied, into the
    // update's own directory first, then removed from the patch.
    {"MoveFails", [](Sandbox&, Appliance& a, Patch&) { a.volumeBytes = 11 << 20; },
     [](Sandbox& sb) { sb.fakeTool("/bin/cp", "exit 1"); }, {},
     "UPDTExecute(/bin/cp -a -- /upd@te/hda1.tgz /volume1/kestb@ckup/incoming/KestUpgrade.tar.gz) fail.", "/upd@te"},
};

class StagingFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(StagingFailure, Result26AndNothingLeftBehind)
{
    const Failure& f = GetParam();
    Sandbox sb;
    Appliance a;
    Patch patch;
    if (f.before) {
        f.before(sb, a, patch);
    }
    a.apply(sb);
    std::string updater = patch.build(sb, f.patchDir);
    if (f.after) {
        f.after(sb);
    }
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(sb.host(f.patchDir))) {
        before.push_back(e.path().filename().string());
    }
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), f.extraArgs.begin(), f.extraArgs.end());
    Result r = sb.run(argv);
    EXPECT_EQ(r.status, 26) << r.syslogText();
    EXPECT_EQ(r.progress, "C:-26:      ");
    EXPECT_TRUE(r.logged(f.log)) << r.syslogText();
    EXPECT_TRUE(r.logged("Fail to move/extract hda1 and packages!!"));
    for (const char* staged : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz", "/volume1/KestUpgradePackages",
                               "/volume1/KestUpgradeIndexdb.txz"}) {
        EXPECT_FALSE(sb.exists(staged)) << staged;
    }
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(sb.host(f.patchDir))) {
        after.push_back(e.path().filename().string());
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "the patch directory holds what it held";
    EXPECT_NE(r.updateLog.find("Failed to accomplish the update! (errno = 26)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Staging, StagingFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoverPatch, TooManyFilesFailsTheBackup)
{
    Sandbox sb;
    Appliance a;
    a.dualHead = true;  // where a failed backup fails the run
    a.apply(sb);
    Patch patch;
    std::string updater = patch.build(sb, kPatchDir);
    for (int i = 0; i < 30; ++i) {
        sb.write(std::string(kPatchDir) + "/extra" + std::to_string(i), "x");
    }
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 61) << r.syslogText();
    EXPECT_TRUE(r.logged("not enough space for rgszPathInfo[][]"));
    EXPECT_TRUE(r.logged("fail to get system patch file names"));
}

TEST(RecoverPatch, FileMissingFromChecksumListFailsTheBackup)
{
    Sandbox sb;
    Appliance a;
    a.dualHead = true;
    a.apply(sb);
    std::string updater = Patch{}.build(sb, kPatchDir);
    sb.write(std::string(kPatchDir) + "/unlisted", "x");
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 61) << r.syslogText();
    EXPECT_TRUE(r.logged("failed to get checksum, file(unlisted), Error[1]"));
    EXPECT_TRUE(r.logged("fail to back up image to /tmpRoot/.kest/patch"));
    EXPECT_FALSE(sb.mounted("/tmpRoot"));
}

// Everything about a planted name that the run might change.
struct Snapshot {
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
    timespec mtime{};
    std::string linkTarget;

    static Snapshot of(const std::string& hostPath)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(hostPath.c_str(), &st), 0) << hostPath;
        Snapshot s{st.st_mode, st.st_uid, st.st_ino, st.st_mtim, {}};
        if (S_ISLNK(st.st_mode)) {
            s.linkTarget = std::filesystem::read_symlink(hostPath).string();
        }
        return s;
    }
    bool operator==(const Snapshot& o) const
    {
        return mode == o.mode && uid == o.uid && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && linkTarget == o.linkTarget;
    }
};

// A name in the shared /tmp planted by user nobody: a link to a victim, a
// directory with a file, or a file.
void plant(Sandbox& sb, const std::string& path, const std::string& kind, const std::string& linkTo = "/etc/victim")
{
    if (kind == "link") {
        sb.symlink(linkTo, path);
    } else if (kind == "directory") {
        sb.mkdir(path, 0777);
        sb.write(path + "/inside", "nobody's\n", 0666);
        ASSERT_EQ(::lchown(sb.host(path + "/inside").c_str(), 65534, 65534), 0);
    } else {
        sb.write(path, "nobody's\n", 0666);
    }
    ASSERT_EQ(::lchown(sb.host(path).c_str(), 65534, 65534), 0);
}

std::vector<std::string> names_in(Sandbox& sb, const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sb.host(dir))) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A recover patch whose list has an over-long first line and then a line
// for a file that is not there does not pass the recover check.
TEST(RecoverPatch, LongLineDoesNotHideTheLinesAfterIt)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    std::string updater = Patch{}.build(sb, kPatchDir);
    ASSERT_EQ(sb.run({updater}).status, 0);
    sb.mountDevice("/dev/md0", "/mnt");
    std::string list = sb.read("/mnt/.kest/patch/checksum.kest");
    std::string first = list.substr(0, list.find('\n'));
    std::string rest = list.substr(list.find('\n') + 1);
    sb.write("/mnt/.kest/patch/checksum.kest",
             first + " " + std::string(600 - first.size(), 'x') + "\n" + rest + "1 1 missing 2 3\n");
    Result check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 255) << check.syslogText();
    EXPECT_TRUE(check.logged("fail to verify recover patch at /mnt/.kest/patch")) << check.syslogText();
    sb.unmount("/mnt");
}

// The checksum file of a moved archive cannot be written: the archive goes
// back into the patch directory, whole, and a rerun stages it.
TEST(Staging, FailureAfterAMoveGivesTheArchiveBack)
{
    Sandbox sb;
    Appliance a;
    // Too small to unpack, whatever the updater's build makes its size (the
    // patch carries it): the archive is moved.
    a.volumeBytes = (size_t{10} << 20) + std::filesystem::file_size(sandbox::appliance_build().updater);
    a.apply(sb);
    std::string updater = Patch{}.build(sb, kPatchDir);
    std::string archive = std::string(kPatchDir) + "/hda1.tgz";
    std::string original = sb.read(archive);
    std::vector<std::string> before = names_in(sb, kPatchDir);
    // The appliance's tool (as Appliance installed it into the tool
    // overlay), made to fail while a marker is there.
    sb.write("/opt/cksum", sb.read("/.usr-overlay/bin/cksum"), 0755);
    sb.fakeTool("/usr/bin/cksum", "if [ -e /opt/cksum-fails ]; then exit 1; fi\nexec /opt/cksum \"$@\"");
    sb.write("/opt/cksum-fails", "");
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 26) << r.syslogText();
    EXPECT_TRUE(r.logged("Move hda1.tgz to KestUpgrade.tar.gz"));
    EXPECT_TRUE(r.logged("Failed to write checksum of /volume1/KestUpgrade.tar.gz under /volume1"));
    EXPECT_FALSE(sb.exists("/volume1/KestUpgrade.tar.gz"));
    ASSERT_TRUE(sb.exists(archive));
    EXPECT_TRUE(sb.read(archive) == original) << "the patch's only copy of the archive is whole";
    EXPECT_EQ(names_in(sb, kPatchDir), before);

    sb.remove("/opt/cksum-fails");
    Result again = sb.run({updater});
    ASSERT_EQ(again.status, 0) << again.syslogText();
    EXPECT_TRUE(sb.read("/volume1/KestUpgrade.tar.gz") == original);
    EXPECT_FALSE(sb.exists(archive));
    EXPECT_EQ(verify(sb, "/volume1"), 0U);
}

// A backup that fails half-way leaves the earlier recover patch in place and
// verifiable; on a system that is not dual-head the run still succeeds.
TEST(RecoverPatch, FailedBackupKeepsTheEarlierOne)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    Patch patch;
    std::string updater = patch.build(sb, kPatchDir);
    ASSERT_EQ(sb.run({updater}).status, 0);
    sb.mountDevice("/dev/md0", "/mnt");
    std::string version = sb.read("/mnt/.kest/patch/VERSION");
    std::string list = sb.read("/mnt/.kest/patch/checksum.kest");
    std::vector<std::string> earlier = names_in(sb, "/mnt/.kest/patch");
    sb.unmount("/mnt");

    // The next patch: a changed VERSION, a new listed file, and a file
    // without a line in the patch's list.
    patch.version.build = 7501;
    patch.version.write(sb, kPatchDir);
    sb.write(std::string(kPatchDir) + "/newfile", "new\n");
    sb.checksumList(kPatchDir, {"VERSION", "updater", "noflashupdate", "newfile"});
    sb.write(std::string(kPatchDir) + "/unlisted", "x");
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("failed to get checksum, file(unlisted), Error[1]"));
    EXPECT_TRUE(r.logged("fail to back up image to /tmpRoot/.kest/patch"));
    EXPECT_FALSE(sb.mounted("/tmpRoot"));

    sb.mountDevice("/dev/md0", "/mnt");
    EXPECT_EQ(names_in(sb, "/mnt/.kest/patch"), earlier);
    EXPECT_EQ(sb.read("/mnt/.kest/patch/VERSION"), version);
    EXPECT_EQ(sb.read("/mnt/.kest/patch/checksum.kest"), list);
    EXPECT_EQ(names_in(sb, "/mnt/.kest"), std::vector<std::string>{"patch"}) << "no half-built copy is left";
    Result check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 0) << check.syslogText();
    sb.unmount("/mnt");

    // Once the patch is whole again, the new recover patch replaces it.
    sb.remove(std::string(kPatchDir) + "/unlisted");
    patch.version.build = 7502;
    patch.version.write(sb, kPatchDir);
    sb.checksumList(kPatchDir, {"VERSION", "updater", "noflashupdate", "newfile"});
    ASSERT_EQ(sb.run({updater}).status, 0);
    sb.mountDevice("/dev/md0", "/mnt");
    EXPECT_EQ(sb.read("/mnt/.kest/patch/newfile"), "new\n");
    EXPECT_EQ(names_in(sb, "/mnt/.kest"), std::vector<std::string>{"patch"});
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(sb.host("/mnt/.kest/patch/checksum.kest").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U & ~mask) << "readable as a plain create makes it";
    ASSERT_EQ(::stat(sb.host("/mnt/.kest/patch").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 0) << check.syslogText();
    sb.unmount("/mnt");
}

// The patch's payload against the patch's own list, one byte short of the
// size its line gives.
TEST(Payload, ShortBootImageStopsBeforeAnyErase)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    sb.flash(sandbox::applianceFlash());
    Patch patch;
    patch.noFlash = false;
    patch.rootBytes = 256 * 1024;
    patch.files = {{"RedBoot.msys", sandbox::bytes(120 * 1024, 11)},
                   {"zImage", sandbox::bytes(800 * 1024, 12)},
                   {"rd.bin", sandbox::bytes(900 * 1024, 13)},
                   {"vendor", sandbox::bytes(2 * 1024, 14)}};
    std::string updater = patch.build(sb, kPatchDir);
    std::string flash = sb.flashState();
    std::string zImage = std::string(kPatchDir) + "/zImage";
    std::string content = sb.read(zImage);
    sb.write(zImage, content.substr(0, content.size() - 1));
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 19) << r.syslogText();
    EXPECT_EQ(r.progress.substr(0, 6), "P:-19:");
    EXPECT_TRUE(r.logged("/volume1/upd@te/zImage does not match checksum.kest")) << r.syslogText();
    EXPECT_FALSE(r.logged("uboot_do_upd.sh"));
    EXPECT_TRUE(sb.flashState() == flash);
    EXPECT_EQ(sb.flashCalls().find("erase"), std::string::npos);
    EXPECT_FALSE(sb.exists("/volume1/KestUpgrade.tar"));
}

TEST(Payload, ArchiveIsCheckedBeforeStaging)
{
    for (bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "one byte short");
        Sandbox sb;
        Appliance a;
        a.apply(sb);
        std::string updater = Patch{}.build(sb, kPatchDir);
        sb.checksumList(kPatchDir, {"VERSION", "updater", "noflashupdate", "hda1.tgz"});
        std::string archive = std::string(kPatchDir) + "/hda1.tgz";
        if (!whole) {
            std::string content = sb.read(archive);
            sb.write(archive, content.substr(0, content.size() - 1));
        }
        Result r = sb.run({updater});
        if (whole) {
            EXPECT_EQ(r.status, 0) << r.syslogText();
            EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar"));
            continue;
        }
        EXPECT_EQ(r.status, 26) << r.syslogText();
        EXPECT_EQ(r.progress, "C:-26:      ");
        EXPECT_TRUE(r.logged("/volume1/upd@te/hda1.tgz does not match checksum.kest")) << r.syslogText();
        EXPECT_FALSE(r.logged("Decompress hda1.tgz"));
        for (const char* staged : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz",
                                   "/volume1/KestUpgradePackages", "/volume1/checksum.kest"}) {
            EXPECT_FALSE(sb.exists(staged)) << staged;
        }
        EXPECT_TRUE(sb.exists(archive));
    }
}

// Names that another user planted in /tmp where the run once kept its work
// files neither break nor steer the upgrade or the recover check.
TEST(SharedTmp, PlantedWorkFileNamesAreLeftAlone)
{
    for (const char* kind : {"link", "directory", "file"}) {
        SCOPED_TRACE(kind);
        Sandbox sb;
        Appliance a;
        a.apply(sb);
        sb.write("/etc/victim", "keep\n");
        std::string updater = Patch{}.build(sb, kPatchDir);
        const std::vector<std::string> planted = {"/tmp/checksum.kest.recover", "/tmp/cksum.tmp"};
        std::vector<Snapshot> before;
        for (const std::string& p : planted) {
            plant(sb, p, kind);
            before.push_back(Snapshot::of(sb.host(p)));
        }
        Result r = sb.run({updater});
        ASSERT_EQ(r.status, 0) << r.syslogText();
        sb.mountDevice("/dev/md0", "/mnt");
        Result check = sb.run({updater, "-a", "/mnt"});
        EXPECT_EQ(check.status, 0) << check.syslogText();
        sb.unmount("/mnt");
        for (size_t i = 0; i < planted.size(); ++i) {
            EXPECT_TRUE(Snapshot::of(sb.host(planted[i])) == before[i]) << planted[i];
        }
        EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
        if (std::string(kind) == "directory") {
            EXPECT_EQ(names_in(sb, "/tmp/cksum.tmp"), std::vector<std::string>{"inside"});
        }
    }
}

// A group update on an eMMC model stages on the shared /tmp: the tool is
// put there by a rename that never replaces anything, and a name planted
// by another user stays as it is.
TEST(SharedTmp, SasToolOnTmpNeverGoesThroughAPlantedName)
{
    for (const char* kind : {"", "link", "directory", "file"}) {
        SCOPED_TRACE(*kind != '\0' ? kind : "nothing planted");
        Sandbox sb;
        Appliance a;
        a.emmcBoot = true;
        a.apply(sb);
        sb.mkdir("/etc/victim.d");
        sb.write("/etc/victim", "keep\n");
        std::string updater = Patch{}.build(sb, kPatchDir);
        std::string tool = std::string(kPatchDir) + "/sas_fw_upgrade_tool";
        sb.write(tool, "#!/bin/sh\nexit 0\n", 0755);
        const std::string target = "/tmp/sas_fw_upgrade_tool";
        Snapshot before;
        if (*kind != '\0') {
            plant(sb, target, kind, "/etc/victim.d");
            before = Snapshot::of(sb.host(target));
        }
        Result r = sb.run({updater, "-r", "/volume1", "-g"});
        EXPECT_EQ(r.status, 0) << r.syslogText();
        EXPECT_TRUE(sb.exists(tool)) << "a copy: the patch keeps its tool";
        std::vector<std::string> inTmp = names_in(sb, "/tmp");
        for (const std::string& n : inTmp) {
            EXPECT_EQ(n.rfind(".sas_fw_upgrade_tool", 0), std::string::npos) << n << ": private copy left behind";
        }
        if (*kind == '\0') {
            struct stat st {};
            ASSERT_EQ(::lstat(sb.host(target).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0U);
            EXPECT_EQ(sb.read(target), "#!/bin/sh\nexit 0\n");
            continue;
        }
        EXPECT_TRUE(Snapshot::of(sb.host(target)) == before);
        EXPECT_TRUE(r.logged("/tmp/sas_fw_upgrade_tool is not ours, left as it is")) << r.syslogText();
        // Whatever runs the staged tool would run theirs: the copy failed.
        EXPECT_TRUE(r.logged("/bin/cp -rf -- " + tool + " " + target + " fail.")) << r.syslogText();
        EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
        EXPECT_TRUE(names_in(sb, "/etc/victim.d").empty());
        if (std::string(kind) == "directory") {
            EXPECT_EQ(names_in(sb, target), std::vector<std::string>{"inside"});
        }
    }
}

}  // namespace
