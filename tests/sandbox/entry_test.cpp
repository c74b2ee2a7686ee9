// The updater's entry, command line, run modes and reporting, end to end.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <regex>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Appliance;
using sandbox::PatchVersion;
using sandbox::Result;
using sandbox::Sandbox;

// Must stay equal to kPatchDir plus "/updater", the place where installUpdater puts the program;
// the tests that ignore its return value rely on this.
constexpr const char* kUpdater = "/volume1/upd@te/updater";
// The progress record for a bad option: the code, then six blanks, 12 characters in all. The
// blanks count, as the file is compared exactly. The exit status that goes with it is 255, not 21.
constexpr const char* kBadOption = "A:-21:      ";

// One run of the updater: its arguments, the state it starts from, and what it must leave behind
// in the exit status, the progress file, the system log and the message file.
struct Scenario {
    const char* name;
    std::vector<std::string> args;  // after argv[0]
    // Changes the appliance, the patch or the sandbox before the run; nullptr keeps the defaults.
    sandbox::Fixture fixture;
    int status;
    const char* progress;  // exact content; "" for no file
    std::vector<const char*> logs;
    const char* message = "";  // substring of the message file; "" for none expected
};

// Test names and failure messages show the case by name.
[[maybe_unused]] void PrintTo(const Scenario& c, std::ostream* os)
{
    *os << c.name;
}

// A refused upgrade shows the same number twice: exit status 20 goes with progress "A:-20:". Bad
// options give 255 with code -21, while the disk and recovery checks fail without a progress
// record. The two version rows sit one build below their limits, 7320 against 7321 and 5564
// against 5565, so a limit that is off by one is caught.
const Scenario kScenarios[] = {
    {"Help", {"-h"}, nullptr, 0, "", {"Start of the updater..."}},
    {"HelpAfterGroupOnEmmc", {"-g", "-h"}, [](Sandbox&, Appliance& a, PatchVersion&) { a.emmcBoot = true; }, 0, "",
     {}},
    {"ReservedF", {"-f", "x"}, nullptr, 255, kBadOption, {"updater: invalid option [f]"}},
    {"ReservedB", {"-b", "x"}, nullptr, 255, kBadOption, {"updater: invalid option [b]"}},
    {"UnknownLetter", {"-z"}, nullptr, 255, kBadOption, {"updater: invalid option [?]"}},
    {"MissingArgument", {"-v"}, nullptr, 255, kBadOption, {"updater: invalid option [?]"}},
    {"HookWordIsCaseSensitive", {"-k", "PRE"}, nullptr, 255, kBadOption, {"invalid option for -k [pre/post]"}},
    {"DiskCheckNeedsNetworkInstall", {"-d", "/x"}, nullptr, 255, "", {"Bad parameters: is network install: 0"}},
    {"DiskCheckTestedBeforeRecoverCheck", {"-d", "/x", "-a", "/y"}, nullptr, 255, "",
     {"Bad parameters: is network install: 0"}},
    {"DiskCheckCannotMountRoot", {"-d", "/volume1/upd@te"},
     [](Sandbox&, Appliance& a, PatchVersion&) {
         // Network install gets the run past the parameter check that stops the rows above; the
         // system partition of zero bytes then makes the mount fail, which gives status 5.
         a.networkInstall = true;
         a.systemPartitionBytes = 0;
     },
     5, "",
     {"fail to mount root partition at /tmpRoot"}},
    {"DisableNcqInInstallEnvironment", {"-a", "/mnt"},
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         // In the install environment the NCQ script runs before the patch is verified. The
         // verification still fails as in the next row, so the status is 255 although the script
         // succeeded.
         a.networkInstall = true;
         sb.fakeTool("/usr/kest/etc/rc.d/J30DisableNCQ.sh");
     },
     255, "", {"Disable NCQ done", "fail to verify recover patch at /mnt/.kest/patch"}},
    {"RecoverCheckFails", {"-a", "/mnt"}, nullptr, 255, "", {"fail to verify recover patch at /mnt/.kest/patch"}},
    {"TooOldForThisRelease", {}, [](Sandbox&, Appliance& a, PatchVersion&) { a.build = 7320; }, 20, "A:-20:      ",
     {"orgKOSVersion=602", "Failed to accomplish the update! (errno = 20)"}, "Please upgrade to KOS 6.0-7321 first."},
    {"OldFiveTwo", {}, [](Sandbox&, Appliance& a, PatchVersion&) { a.build = 5564; }, 20, "A:-20:      ", {},
     "Please upgrade to KOS 5.2-5565 first."},
    {"SameBuildRefused", {}, [](Sandbox&, Appliance& a, PatchVersion&) { a.build = 7500; }, 10, "A:-10:      ",
     {"orgBuildNumber = 7500, newBuildNumber=7500"}},
    {"OtherModel", {}, [](Sandbox&, Appliance&, PatchVersion& p) { p.unique = "kestrel_x86_ks1200"; }, 12,
     "A:-12:      ", {"Org Unique = [kestrel_arm64_ks918], New Unique=[kestrel_x86_ks1200]"}},
    {"MissingPatchVersion", {}, [](Sandbox& sb, Appliance&, PatchVersion&) { sb.mkdir("/volume1/upd@te/VERSION"); },
     7, "A:-7:      ", {"the file [/volume1/upd@te/VERSION]"}},
    {"NoFlashPartitionsMapped", {}, nullptr, 18, "A:-18:      ", {"fail to map all device partition"}},
};

class Entry : public ::testing::TestWithParam<Scenario> {};

TEST_P(Entry, Scenario)
{
    const Scenario& sc = GetParam();
    Sandbox sb;
    std::string updater = sandbox::prepare(sb, sc.fixture, kPatchDir);
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), sc.args.begin(), sc.args.end());

    Result r = sb.run(argv);
    // After a timeout the status and the files mean nothing, so the test stops here.
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, sc.status) << r.syslogText() << r.err;
    EXPECT_EQ(r.progress, sc.progress);
    for (const char* line : sc.logs) {
        EXPECT_TRUE(r.logged(line)) << "missing log line: " << line << "\n" << r.syslogText();
    }
    // The closing quote belongs to the search text, so the expected words must be the whole value
    // of extramsg and not just its beginning.
    if (*sc.message != '\0') {
        EXPECT_NE(r.message.find(std::string("extramsg=\"") + sc.message + "\""), std::string::npos) << r.message;
    } else {
        EXPECT_EQ(r.message, "");
    }
    // Every start leaves its two lines, whatever the mode.
    EXPECT_TRUE(r.logged("Start of the updater..."));
    EXPECT_TRUE(std::regex_search(r.updateLog,
                                  std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tStart of the update\.\.\.\n)")))
        << r.updateLog;
    // Only a refused upgrade writes its error number to the update log. Status 255 comes from bad
    // options, hook words and failed checks, and 5 from the disk check, none of which is expected
    // to add that line.
    if (sc.status != 0 && sc.status != 255 && sc.status != 5) {
        EXPECT_NE(r.updateLog.find("Failed to accomplish the update! (errno = " + std::to_string(sc.status) + ")"),
                  std::string::npos);
    }
    // Even plain notices such as the start line go out at this priority, so a line logged at
    // another level fails the row that produced it.
    for (const auto& l : r.syslog) {
        EXPECT_EQ(l.priority, 3) << l.text;  // LOG_ERR
    }
}

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Modes, Entry, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EntryHelp, PrintsNoticeAndUsage)
{
    Sandbox sb;
    Appliance{}.apply(sb);
    sb.installUpdater(kPatchDir);
    // The option -f placed after -h would by itself give status 255 and the -21 record. Status 0
    // and an empty progress prove that reading stopped at -h.
    Result r = sb.run({kUpdater, "-h", "-f", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(^Copyright \(c\) 2000-\d{4}.{36}\n)"))) << r.out;
    EXPECT_NE(r.out.find("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n -g: for group update\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(" -k: execute pre/post hook\n"), std::string::npos);
    // Options after -h are not read.
    EXPECT_EQ(r.progress, "");
}

TEST(EntryUpgrade, SearchPathStartEntersUpgradeVolume)
{
    Sandbox sb;
    Appliance{}.apply(sb);
    PatchVersion{}.write(sb, kPatchDir);
    sb.installUpdater(kPatchDir);
    sandbox::RunOptions opts;
    // The program to start is given separately, so that argv[0] can be the bare name a shell
    // passes on after a search through PATH.
    opts.program = kUpdater;
    // No '/' in argv[0]: the patch directory is "upd@te" on the volume.
    Result r = sb.run({"updater"}, opts);
    // The same end as the NoFlashPartitionsMapped row: the run found the patch, compared build
    // 7400 with 7500 and got as far as mapping the partitions.
    EXPECT_EQ(r.status, 18) << r.syslogText();
    EXPECT_TRUE(r.logged("orgBuildNumber = 7400, newBuildNumber=7500")) << r.syslogText();
    EXPECT_NE(r.updateLog.find("\tUpgrade from version 6.2.7400 to version 6.3.7500\n"), std::string::npos)
        << r.updateLog;
}

TEST(EntryUpgrade, ProgressOverwritesInPlace)
{
    Sandbox sb;
    Appliance{}.apply(sb);
    sb.installUpdater(kPatchDir);
    // The record replaces the start of the file; nothing is truncated.
    sb.write("/tmp/update.progress", "0123456789abcdefgh");
    Result r = sb.run({kUpdater, "-k", "bad"});
    // The record is 12 characters long and replaces "0123456789ab"; the remaining "cdefgh" stays
    // in the file.
    EXPECT_EQ(r.progress, "A:-21:      cdefgh");
}

TEST(EntryUpgrade, PlantedProgressLinkIsNotFollowed)
{
    Sandbox sb;
    Appliance{}.apply(sb);
    sb.installUpdater(kPatchDir);
    sb.write("/etc/shadow-like", "precious\n");
    sb.symlink("/etc/shadow-like", "/tmp/update.progress");
    // A reserved option is the shortest way to a progress write, since it fails with the -21
    // record before any upgrade work. The link target must keep its content, and the exit status
    // is the usual 255.
    Result r = sb.run({kUpdater, "-f", "x"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(sb.read("/etc/shadow-like"), "precious\n");
}

}  // namespace
