// The upgrade run's sequence: gates, result codes, the rollback path, the
// failure report, post-actions, and the disk check on a real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Appliance;
using sandbox::PatchVersion;
using sandbox::Result;
using sandbox::Sandbox;


// One row of the sequence table. The args follow the updater's own path in argv. Log lines are
// required but may have others around them, while toolCalls is compared whole, so an empty list
// claims that no fake tool was run.
struct Step {
    const char* name;
    std::vector<std::string> args;
    // Adjusts the appliance and the patch version, or plants files, before the run. It may be
    // nullptr, as in the last row, for a run on the default setup.
    sandbox::Fixture fixture;
    // Checked twice: as the exit status and as the errno number in the update log's failure text.
    int status;
    const char* progress;
    std::vector<const char*> logs;
    std::vector<std::string> toolCalls;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would be shown as raw bytes.
[[maybe_unused]] void PrintTo(const Step& s, std::ostream* os)
{
    *os << s.name;
}

// The marker is empty, so its presence alone carries the meaning. Both table rows that end in
// status 0 plant it; the row without a fixture ends in 18.
void noFlash(Sandbox& sb)
{
    sb.write(std::string(kPatchDir) + "/noflashupdate", "");
}

// The progress text carries the negated status, so 12 appears as -12, and its trailing blanks are
// compared too. Rows named for a rollback expect the letter C and the other failing rows A. The
// successful rows differ as well: S normally, R when the manual tool has failed.
const Step kSteps[] = {
    {"SmallUpdateOtherModel", {"-r", "/volume1"},
     [](Sandbox&, Appliance&, PatchVersion& p) { p.unique = "kestrel_x86_ks1200"; }, 12, "A:-12:      ",
     {"Org Unique = [kestrel_arm64_ks918], New Unique=[kestrel_x86_ks1200]", "fail to analyze smallupdate Unique"},
     {}},
    {"SmallUpdateWithoutPatchVersion", {"-r", "/volume1"},
     [](Sandbox& sb, Appliance&, PatchVersion&) { sb.write("/volume1/upd@te/VERSION", ""); }, 12, "A:-12:      ",
     {"the file [/volume1/upd@te/VERSION] is not exist"}, {}},
    {"GateFailureGoesStraightToEnd", {}, [](Sandbox&, Appliance& a, PatchVersion&) { a.build = 7500; }, 10,
     "A:-10:      ", {"fail to analyze, error = 10"}, {}},
    {"GroupUpdateSkipsGateAndStaging", {"-g", "-s"},
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         // The row above has the same build without -g and ends in 10, so status 0 here shows that
         // the gate was passed over.
         a.build = 7500;  // would be refused by the gate
         noFlash(sb);
     },
     0, "S:0:        ", {"==== Finish updater post-action ====", "Congratulations!! The update has been completed!!"},
     {}},
    {"ManutilRunsWithPatchDirAndVolume", {"-g", "-v", "/volume2"},
     [](Sandbox& sb, Appliance&, PatchVersion&) {
         noFlash(sb);
         // The tool exits with 4, yet the run still ends in 0: the failure shows up in the log and
         // in the progress letter. The recorded call proves that the patch directory and the -v
         // volume arrive as its two arguments.
         sb.fakeTool("/volume1/upd@te/updater_manutil", "exit 4");
     },
     0, "R:0:        ", {"updater_manutil exist, execute updater_manutil", "Fail to execute /volume1/upd@te/updater_manutil"},
     {"/volume1/upd@te/updater_manutil /volume1/upd@te /volume2"}},
    {"DualHeadRecoverBackupFailureRollsBack", {},
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         // Dual head and the marker are all that separate this row from the one without a fixture,
         // so they account for 61 in place of 18.
         a.dualHead = true;
         noFlash(sb);
     },
     61, "C:-61:      ", {"Failed to backup image", "Failed to accomplish the update! (errno = 61)"}, {}},
    {"StagingFailureRollsBack", {},
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         // Lays out the appliance first, because the patch is then built in a directory on its
         // volume. With the archive corrupt, the run gets as far as extraction and fails there
         // with 26.
         a.apply(sb);
         sandbox::Patch patch;
         patch.corruptArchive = true;
         patch.build(sb, kPatchDir);
     },
     26, "C:-26:      ",
     {"Fail to move/extract hda1 and packages!!"}, {}},
    {"BootStageFailureEndsRun", {}, nullptr, 18, "A:-18:      ", {}, {}},
};

class Sequence : public ::testing::TestWithParam<Step> {};

// Runs one table row in a sandbox of its own, so no row sees files left by another. Three channels
// are compared for the same outcome: exit status, progress text and update log.
TEST_P(Sequence, Step)
{
    const Step& st = GetParam();
    Sandbox sb;
    // The returned path becomes argv[0]. The updater takes its patch directory from there, as the
    // unreachable-directory test below shows.
    std::string updater = sandbox::prepare(sb, st.fixture, kPatchDir);
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), st.args.begin(), st.args.end());
    // Has to exist before the run can start in it. It lies outside the patch directory, so the
    // rows also show that the updater finds its files from an unrelated place.
    sb.mkdir("/home/admin");
    sandbox::RunOptions opts;
    opts.cwd = "/home/admin";
    // The run returns to where it started: a relative write after it would land there.
    Result r = sb.run(argv, opts);
    EXPECT_EQ(r.status, st.status) << r.syslogText();
    EXPECT_EQ(r.progress, st.progress);
    for (const char* line : st.logs) {
        EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
    }
    // Whatever the outcome, no run leaves a record behind: it finished, it
    // undid everything, or it changed nothing.
    EXPECT_FALSE(sb.exists("/volume1/kestb@ckup"));
    // Order, arguments and number of calls all count here.
    EXPECT_EQ(r.toolCalls, st.toolCalls);
    if (st.status == 0) {
        EXPECT_NE(r.updateLog.find("\tCongratulations!! The update has been completed!! Do configupdate when next bootup.\n"),
                  std::string::npos);
    } else {
        // The leading tab and the newline pin the message to the end of a log line; for the
        // staging row the text searched for ends in "(errno = 26)".
        EXPECT_NE(r.updateLog.find("\tFailed to accomplish the update! (errno = " + std::to_string(st.status) + ")\n"),
                  std::string::npos)
            << r.updateLog;
    }
}

// Row names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Upgrade, Sequence, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpgradeSequence, UnreachablePatchDirectory)
{
    Sandbox sb;
    Appliance{}.apply(sb);
    std::string updater = sb.installUpdater(kPatchDir);
    sandbox::RunOptions opts;
    // The file that runs and argv[0] differ on purpose: the binary is in kPatchDir, while argv[0]
    // names a directory that was never made. Changing to it fails with errno 2 (ENOENT), and the
    // run ends in 3.
    opts.program = updater;
    Result r = sb.run({"/volume1/missing/updater"}, opts);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.progress, "A:-3:      ");
    EXPECT_TRUE(r.logged("fail to chdir, errno = 2, No such file or directory"));
}

// Paths and names reach other programs only as arguments: nothing in them
// is ever run.
TEST(UpgradeSequence, ShellMetacharactersAreInert)
{
    Sandbox sb;
    Appliance a;
    // Each piece would leave its own file if a shell read the name: the semicolon /pwned, the $( )
    // form pwned2, the backquotes pwned3. The slash before "pwned" also splits the name into two
    // directory levels.
    a.patchDir = "/volume1/up date;touch /pwned$(touch \\pwned2)`touch pwned3`";
    a.apply(sb);
    PatchVersion{}.write(sb, a.patchDir);
    sb.write(a.patchDir + "/noflashupdate", "");
    sb.fakeTool(a.patchDir + "/updater_manutil");
    std::string updater = sb.installUpdater(a.patchDir);
    Result r = sb.run({updater, "-g", "-v", "/volume1;touch /pwned4"});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    // Must be fatal, since indexing an empty list on the next line would be undefined.
    ASSERT_EQ(r.toolCalls.size(), 1U);
    EXPECT_EQ(r.toolCalls[0], a.patchDir + "/updater_manutil " + a.patchDir + " /volume1;touch /pwned4");
    // The touch of pwned3 has a relative path, so two likely working directories are checked for
    // it.
    for (const char* p : {"/pwned", "/pwned2", "/pwned3", "/pwned4", "/volume1/pwned3"}) {
        EXPECT_FALSE(sb.exists(p)) << p;
    }
}

TEST(UpgradeSequence, PostgresDumpOnOldBuildsOnly)
{
    // Neighbouring builds on both sides of the limit: 5873 still dumps, 5874 no longer does.
    for (int build : {5873, 5874}) {
        Sandbox sb;
        Appliance a;
        a.build = build;
        a.apply(sb);
        PatchVersion{}.write(sb, kPatchDir);
        sb.write(std::string(kPatchDir) + "/noflashupdate", "");
        sb.fakeTool("/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh");
        sb.fakeTool("/usr/bin/pg_dumpall");
        sb.mkdir("/volume1/@database/pgsql");
        // The dump is expected under the link's target, /volume1/@database/pgsql, and not under
        // the link's own name.
        sb.symlink("/volume1/@database/pgsql", "/var/services/pgsql");
        std::string updater = sb.installUpdater(kPatchDir);
        Result r = sb.run({updater, "-g"});
        EXPECT_EQ(r.status, 0) << r.syslogText();
        std::vector<std::string> expected;
        if (build == 5873) {
            // The order matters: the server has to be up while pg_dumpall reads from it, and is
            // stopped afterwards.
            expected = {"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh start",
                        "/usr/bin/pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql",
                        "/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh stop"};
        }
        EXPECT_EQ(r.toolCalls, expected) << build;
        EXPECT_FALSE(sb.exists("/tmp/.@DDPGDUMP.sh"));
    }
}

TEST(UpgradeSequence, PlantedDumpScriptIsReplaced)
{
    Sandbox sb;
    Appliance a;
    // Below the 5873 limit, so the dump path is taken and the script file really gets written.
    a.build = 5000;
    a.apply(sb);
    sb.write(std::string(kPatchDir) + "/noflashupdate", "");
    // Here the service script has the name without the S20 prefix, which the updater must find as
    // well.
    sb.fakeTool("/usr/kest/etc.defaults/rc.sysv/pgsql.sh");
    sb.fakeTool("/usr/bin/pg_dumpall");
    sb.write("/etc/victim", "keep\n");
    // Writing the script through this link would change /etc/victim, so the link itself has to be
    // replaced.
    sb.symlink("/etc/victim", "/tmp/.@DDPGDUMP.sh");
    std::string updater = sb.installUpdater(kPatchDir);
    Result r = sb.run({updater, "-g"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
    // Start, dump and stop, as in the test above; that the dump still ran shows the planted link
    // did not simply block it.
    EXPECT_EQ(r.toolCalls.size(), 3U);
}

struct DiskCase {
    const char* name;
    bool system;     // the disk holds an installed system
    // Used when system is true; for the empty disk the value is ignored.
    int diskBuild;
    int status;
};

[[maybe_unused]] void PrintTo(const DiskCase& c, std::ostream* os)
{
    *os << c.name;
}

class DiskCheck : public ::testing::TestWithParam<DiskCase> {};

// The installation environment mounts the system partition of the disk on
// /tmpRoot (a real ext4 file system behind /dev/md0) and compares.
TEST_P(DiskCheck, ComparesSystemOnDisk)
{
    const DiskCase& c = GetParam();
    Sandbox sb;
    Appliance a;
    a.networkInstall = true;
    a.systemPartitionBytes = 0;  // the disk of this test is made below
    a.apply(sb);
    PatchVersion{}.write(sb, kPatchDir);
    std::string content;
    if (c.system) {
        // The host-side path of the directory that the next writes fill and that blockDevice
        // receives as the disk's content.
        content = sb.host("/.disk-content");
        sb.write("/.disk-content/etc.defaults/kestinfo.conf", "unique=\"kestrel_arm64_ks918\"\n");
        sb.write("/.disk-content/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                                        "buildnumber=\"" + std::to_string(c.diskBuild) + "\"\n");
    }
    // Comes after the content files are written, because it turns them into the file system. The
    // size is 8 MiB.
    sb.blockDevice("/dev/md0", 8 << 20, content);
    std::string updater = sb.installUpdater(kPatchDir);
    Result r = sb.run({updater, "-d", kPatchDir});
    EXPECT_EQ(r.status, c.status) << r.syslogText() << r.err;
    // Holds for the refused disk as well: a result of 10 must not leave the mount behind.
    EXPECT_FALSE(sb.mounted("/tmpRoot")) << "the disk is unmounted again";
    // The gate failure in the step table reports "A:-10:", but a disk check stays silent even when
    // it ends in 10.
    EXPECT_EQ(r.progress, "");
}

// The builds step across 7500: 7400 and 7500 are accepted, 7600 is refused with 10, and a disk
// without a system is accepted.
INSTANTIATE_TEST_SUITE_P(Install, DiskCheck,
                         ::testing::Values(DiskCase{"OlderSystem", true, 7400, 0}, DiskCase{"SameBuild", true, 7500, 0},
                                           DiskCase{"NewerSystem", true, 7600, 10},
                                           DiskCase{"EmptyDisk", false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiskCheckMount, MissingDeviceGives5)
{
    Sandbox sb;
    Appliance a;
    a.networkInstall = true;
    // With no system partition and no blockDevice call, nothing stands behind /dev/md0, so the
    // mount itself fails and gives 5 rather than a comparison result.
    a.systemPartitionBytes = 0;
    a.apply(sb);
    std::string updater = sb.installUpdater(kPatchDir);
    Result r = sb.run({updater, "-d", kPatchDir});
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(r.logged("mount root partition failed. devPath=/dev/md0, path=/tmpRoot"));
    EXPECT_TRUE(r.logged("fail to mount root partition at /tmpRoot"));
}

}  // namespace
