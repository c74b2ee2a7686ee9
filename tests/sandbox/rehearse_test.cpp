// kest-rehearse as a release gate: what it says of a patch that cannot
// apply, of an updater that lies, of every planted fault of its catalogue,
// of a sound patch on each example appliance, of bad input, of an updater
// that hangs; its case list, and its appliance descriptions. (The README's
// demo rehearses a sound patch with faults and power cuts.)
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gate/description.hpp"
#include "gate/plant.hpp"
#include "sandbox/rehearse_fixture.hpp"

namespace {

using namespace rehearsefx;

// The MTD-only example with zImage and rd.gz too small for the patch's
// images, and no partition that could give them room.
constexpr const char* kNoRoom = R"(model kestrel_arm64_ks918
erase-size 64K
partition RedBoot         base=0x000000 size=256K length=100K
partition zImage          base=0x040000 size=512K length=400K
partition rd.gz           base=0x0C0000 size=512K length=400K
partition vendor          base=0x140000 size=64K  length=1K
partition "RedBoot Config" base=0x150000 size=64K length=4K
partition "FIS directory" base=0x160000 size=64K
)";

// Updaters that say they succeeded and did not do the work, and a file
// that is no program at all.
constexpr const char* kSaysSuccess = "#!/bin/sh\nprintf 'R:0:      ' > /tmp/update.progress\nexit 0\n";
constexpr const char* kWritesWrongImage =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\" || exit 1\n"
    "/bin/dd if=rd.bin of=/dev/mtd1 bs=16384 2>/dev/null\n"
    "printf 'R:0:      ' > /tmp/update.progress\nexit 0\n";
constexpr const char* kDataFile = "these are release notes, not a program\n";

struct Verdict {
    const char* name;
    const char* appliance;  // "" for the default; "+..." the default with these lines in place of its own
    const char* updater;    // "" for the patch's own
    bool damageZImage;
    const char* expectRefused;  // "" for none
    int toolStatus;
    const char* outcome;
    int exit;
    const char* reason;  // a part of the reason of a FAILED clean case
};

[[maybe_unused]] void PrintTo(const Verdict& v, std::ostream* os)
{
    *os << v.name;
}

const Verdict kVerdicts[] = {
    {"ZImageOffItsChecksumLine", "", "", true, "", 1, "failed", 19,
     "the clean run did not complete: refused before any change, exit 19"},
    {"ExpectedRefusal", "", "", true, "19", 0, "refused", 19, ""},
    {"RefusalOtherThanExpected", "", "", true, "12", 1, "failed", 19, "expected a refusal with exit 12"},
    {"ResizePlanCannotFit", kNoRoom, "", false, "", 1, "failed", 19, "the clean run did not complete"},
    {"AnotherModel", "+model kestrel_arm64_other\n", "", false, "", 1, "failed", 12,
     "the clean run did not complete: refused before any change, exit 12"},
    {"SystemPartitionWithoutRaid", "+system size=64M raid=no\n", "", false, "", 0, "completed", 0, ""},
    {"UpdaterThatOnlySaysSuccess", "", kSaysSuccess, false, "", 1, "failed", 0,
     "exit 0 but mtd0 (RedBoot), mtd1 (zImage)"},
    {"UpdaterThatWritesAWrongImage", "", kWritesWrongImage, false, "", 1, "failed", 0, "mtd1 (zImage)"},
    {"DataFileAsUpdater", "", kDataFile, false, "", 1, "failed", 127, "exit 127"},
};

class Rehearsal : public ::testing::TestWithParam<Verdict> {};

// The clean run must complete; what does not is FAILED with its exit
// status and record, unless a negative test expects that very refusal.
TEST_P(Rehearsal, CleanCase)
{
    const Verdict& v = GetParam();
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    if (v.damageZImage) {
        std::string z = scratch.read("/patch/zImage");
        z.back() = static_cast<char>(z.back() ^ 1);
        scratch.write("/patch/zImage", z);
    }
    std::vector<std::string> args = {scratch.host("/patch"), "--json", scratch.host("/report.json")};
    if (*v.appliance != '\0') {
        std::string description = v.appliance;
        if (description[0] == '+') {
            description.erase(0, 1);
            std::string key = description.substr(0, description.find(' '));
            std::ifstream in(example("mtd"));
            for (std::string line; std::getline(in, line);) {
                description += line.rfind(key + " ", 0) == 0 ? "" : line + "\n";
            }
        }
        scratch.write("/appliance", description);
        args.insert(args.end(), {"--appliance", scratch.host("/appliance")});
    }
    if (*v.updater != '\0') {
        scratch.write("/other", v.updater, 0755);
        args.insert(args.end(), {"--updater", scratch.host("/other")});
    }
    if (*v.expectRefused != '\0') {
        args.insert(args.end(), {"--expect-refused", v.expectRefused});
    }
    Tool t = run_tool(args);
    EXPECT_EQ(t.status, v.toolStatus) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U) << t.out;
    EXPECT_EQ(r.cases[0].outcome, v.outcome) << t.out;
    EXPECT_EQ(r.cases[0].exit, v.exit) << t.out;
    EXPECT_NE(r.cases[0].reason.find(v.reason), std::string::npos) << r.cases[0].reason;
    EXPECT_EQ(r.verdict, v.toolStatus == 0 ? "passed" : "failed");
    if (v.toolStatus != 0) {
        // The reason and the system log's last lines are in the table, and
        // the failure is announced as it happens.
        EXPECT_NE(t.out.find("FAILED: " + r.cases[0].reason), std::string::npos) << t.out;
        EXPECT_NE(t.out.find("system log, last lines:"), std::string::npos) << t.out;
        EXPECT_NE(t.err.find("kest-rehearse: FAILED clean: "), std::string::npos) << t.err;
        EXPECT_NE(t.out.find(" 1 FAILED\n"), std::string::npos) << t.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Patches, Rehearsal, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

class PlantedFault : public ::testing::TestWithParam<rehearse::PlantedFault> {};

// Every fault of the catalogue is reported FAILED, with a reason that
// names it. The appliance holds an earlier file on its upgrade volume, and
// a user's file on a second volume; a fault of -k post plants on a cluster
// node, where the table shows that run's log lines too; a fault on a
// failure path plants in a refused run, over the recover patch the same
// release left.
TEST_P(PlantedFault, IsReportedFailedByName)
{
    const rehearse::PlantedFault& f = GetParam();
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    std::ifstream in(example(f.emmc ? "emmc" : f.cluster ? "cluster-active" : "mtd"));
    std::string description;
    for (std::string line; std::getline(in, line);) {
        description += f.recoverPatch && line.rfind("model", 0) == 0 ? "model kestrel_arm64_other\n" : line + "\n";
    }
    description += "file /volume1/notes.txt size=4K\n";
    if (description.find(" /volume2 ") == std::string::npos) {
        description += "volume /volume2 size=4M\n";
    }
    description += "file /volume2/photos/cat.jpg size=4K\n";
    std::vector<std::string> args = {scratch.host("/patch"), "--appliance", scratch.host("/appliance"), "--plant",
                                     f.id, "--json", scratch.host("/report.json")};
    if (f.recoverPatch) {
        description += "recover-patch from=" + scratch.host("/patch") + "\n";
        args.insert(args.end(), {"--expect-refused", "12"});
    }
    scratch.write("/appliance", description);
    Tool t = run_tool(args);
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U) << t.out;
    EXPECT_EQ(r.cases[0].outcome, "failed") << t.out;
    EXPECT_NE(r.cases[0].reason.find(f.named), std::string::npos) << f.what << ": " << r.cases[0].reason;
    if (f.cluster) {
        EXPECT_NE(t.out.find("\n    --- -k post\n"), std::string::npos) << t.out;
    }
}

// The faults a clean run shows (SecondCut.PlantedFaultShowsInADoublePowerCutOnly has the other).
std::vector<rehearse::PlantedFault> clean_run_faults()
{
    std::vector<rehearse::PlantedFault> out;
    for (const rehearse::PlantedFault& f : rehearse::planted_faults()) {
        if (!f.secondCut) {
            out.push_back(f);
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PlantedFault, ::testing::ValuesIn(clean_run_faults()),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.id; *c != '\0'; ++c) {
                                 name += *c == '-' ? '_' : *c;
                             }
                             return name;
                         });

class Example : public ::testing::TestWithParam<const char*> {};

// A sound patch passes on every example appliance, the front end's whole
// sequence on the cluster node included; the report follows its schema.
TEST_P(Example, SoundPatchPasses)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    Tool t = run_tool({scratch.host("/patch"), "--appliance", example(GetParam()), "--json",
                       scratch.host("/report.json"), "--junit", scratch.host("/report.xml")});
    EXPECT_EQ(t.status, 0) << t.err << t.out;
    for (const std::string& p : report_problems(scratch.host("/report.json"), scratch.host("/report.xml"))) {
        ADD_FAILURE() << p;
    }
    std::string json = scratch.read("/report.json");
    Report r = report_of(json);
    EXPECT_EQ(r.verdict, "passed") << t.out;
    EXPECT_TRUE(r.complete);
    ASSERT_EQ(r.cases.size(), 1U);
    EXPECT_EQ(r.cases[0].outcome, "completed") << r.cases[0].reason;
    if (std::string(GetParam()) == "emmc") {
        EXPECT_EQ(r.cases[0].emmc, (std::vector<std::string>{"checksum.kest", "rd.bin", "rd.gz", "vendor", "zImage"}));
        ASSERT_EQ(r.notes.size(), 1U);
        EXPECT_NE(r.notes[0].find("no line for the rd.gz installed"), std::string::npos) << r.notes[0];
    }
    if (std::string(GetParam()) == "cluster-active") {
        EXPECT_EQ(r.steps, (std::vector<std::string>{"-p: exit 0", "-k pre: exit 0", "-k post: exit 0 (after the reboot)"}));
    }
    std::string junit = scratch.read("/report.xml");
    EXPECT_NE(junit.find("<testcase classname=\"kest-rehearse.clean\" name=\"clean\" time=\""), std::string::npos)
        << junit;
    EXPECT_EQ(junit.find("<failure"), std::string::npos) << junit;
}

INSTANTIATE_TEST_SUITE_P(Appliances, Example, ::testing::Values("mtd", "emmc", "cluster-active"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name == "cluster-active" ? std::string("cluster_active") : name;
                         });

struct BadInput {
    const char* name;
    const char* appliance;  // "" for the default
    bool withVersion;
    const char* says;
    uid_t uid = 0;
    const char* option = "";  // another option, with the scratch directory for %
};

[[maybe_unused]] void PrintTo(const BadInput& b, std::ostream* os)
{
    *os << b.name;
}

// A description the appliance could be, but for what each case adds.
constexpr const char* kValid = R"(erase-size 64K
partition RedBoot base=0 size=256K
partition "FIS directory" base=256K size=64K
)";

const BadInput kBadInput[] = {
    {"PatchWithoutVersion", "", false, "has no VERSION: it is not a patch directory"},
    {"MalformedLine", "model kestrel\nerase-size sixty-four\n", true, "appliance:2: \"sixty-four\" is not an erase size"},
    {"UnknownKey", "partition a base=0 size=64K\ncolour blue\n", true, "appliance:2: cannot read \"colour\""},
    {"OverlappingPartitions", "partition a base=0 size=128K\npartition b base=64K size=64K\n", true,
     "appliance:2: partitions \"a\" (line 1) and \"b\" overlap"},
    {"NotOnEraseBlocks", "erase-size 48K\npartition a base=0 size=64K\npartition \"FIS directory\" base=96K size=48K\n",
     true, "appliance:2: partition \"a\" (base 0 KiB, size 64 KiB) is not made of whole erase blocks of 48 KiB"},
    {"NoFisDirectory", "partition a base=0 size=64K\n", true, "appliance: no partition \"FIS directory\""},
    // The update's flash runs from RedBoot to the end of the FIS directory.
    {"PartitionPastTheFisDirectory",
     "partition RedBoot base=0 size=256K\npartition \"FIS directory\" base=256K size=64K\n"
     "partition \"RedBoot Config\" base=320K size=64K\n",
     true, "appliance:3: partition \"RedBoot Config\" (base 320 KiB, size 64 KiB) ends past the FIS directory (line 2)"},
    {"FisDirectoryBeforeRedBoot", "partition \"FIS directory\" base=0 size=64K\npartition RedBoot base=64K size=256K\n",
     true, "appliance:1: the FIS directory (base 0 KiB) must lie after RedBoot (line 2, base 64 KiB)"},
    {"PartitionBeforeRedBoot",
     "partition a base=0 size=64K\npartition RedBoot base=64K size=256K\npartition \"FIS directory\" base=320K size=64K\n",
     true, "appliance:1: partition \"a\" (base 0 KiB) lies before RedBoot (line 2)"},
    {"BasePast32Bits", "partition a base=0x100260000 size=64K\n", true,
     "appliance:1: \"base=0x100260000\" is more than 0xFFFFFFFF: base is a 32-bit number on the flash"},
    {"PartitionOfNoSize", "partition a base=0 size=0\n", true,
     "appliance:1: partition \"a\" has size 0: a partition is at least one erase block"},
    {"WrongArity", "model\n", true, "appliance:1: \"model\" is followed by nothing; it takes: model <unique>"},
    {"RepeatedKey", "cluster none\ncluster active\n", true,
     "appliance:2: \"cluster\" is given twice (first on line 1)"},
    {"RepeatedSetting", "partition a base=0 base=64K size=64K\n", true, "appliance:1: \"base=\" is given twice"},
    {"VolumeSmallerThanThePatch", "volume /volume1 size=8K\n", true,
     "appliance:4: volume /volume1 (8 KiB) cannot hold the patch"},
    {"UnreadableDescription", nullptr, true, "missing.appliance: No such file or directory"},
    {"UnwritableJson", "", true, "cannot write the JSON report to ", 0, "--json=%/no-such-directory/report.json"},
    {"JunitPathIsADirectory", "", true, "cannot write the JUnit report to ", 0, "--junit=%"},
    {"UnknownPlantedFault", "", true, "no planted fault \"meteor\"", 0, "--plant=meteor"},
    {"PlantWithNothingToDelete", "", true, "earlier-file-deleted deletes a file the upgrade volume /volume1 held", 0,
     "--plant=earlier-file-deleted"},
    {"ShardPastTheCount", "", true, "--shard takes K/N with 1 <= K <= N <= 1000, not \"3/2\"", 0, "--shard=3/2"},
    {"BudgetOfNothing", "", true, "--budget takes seconds from 1 to 604800, not \"0\"", 0, "--budget=0"},
    {"CaseTimeoutNotANumber", "", true, "--case-timeout takes seconds from 1 to 86400, not \"2m\"", 0,
     "--case-timeout=2m"},
    {"RecoverPatchOfNoPatch", "recover-patch from=/no-such-release\n", true,
     "appliance:1: recover-patch: /no-such-release has no VERSION: it is not a patch directory"},
    {"PlantedFaultWithoutASecondVolume", "", true,
     "the planted fault other-volume-file-deleted needs an appliance with a second volume", 0,
     "--plant=other-volume-file-deleted"},
    {"NotRoot", "", true, "needs root: each case builds a simulated appliance with mounts and loop devices", 65534},
};

class RehearsalInput : public ::testing::TestWithParam<BadInput> {};

// Bad input is named and ends with 2 before any case runs; nothing is
// built and no report is written.
TEST_P(RehearsalInput, ExitTwoAndTheProblem)
{
    const BadInput& b = GetParam();
    Sandbox scratch;
    scratch.write("/patch/updater", "#!/bin/sh\n", 0755);
    scratch.write("/patch/checksum.kest", "");
    if (b.withVersion) {
        scratch.write("/patch/VERSION", "buildnumber=\"7500\"\n");
    }
    std::vector<std::string> args = {scratch.host("/patch")};
    if (b.appliance == nullptr) {
        args.insert(args.end(), {"--appliance", scratch.host("/missing.appliance")});
    } else if (*b.appliance != '\0') {
        std::string text = b.appliance;
        if (std::string(b.name) == "VolumeSmallerThanThePatch") {
            text = std::string(kValid) + text;
        }
        scratch.write("/appliance", text);
        args.insert(args.end(), {"--appliance", scratch.host("/appliance")});
    }
    if (*b.option != '\0') {
        std::string option = b.option;
        size_t at = option.find('%');
        args.push_back(at == std::string::npos ? option : option.replace(at, 1, scratch.root()));
    }
    Tool t = run_tool(args, {b.uid, {}, {}, 0, false});
    EXPECT_EQ(t.status, 2) << t.err << t.out;
    EXPECT_NE(t.err.find(b.says), std::string::npos) << t.err;
    EXPECT_TRUE(t.out.empty()) << t.out;
    EXPECT_EQ(t.err.find("kest-rehearse: the clean run"), std::string::npos) << t.err;
}

INSTANTIATE_TEST_SUITE_P(Input, RehearsalInput, ::testing::ValuesIn(kBadInput),
                         [](const auto& info) { return std::string(info.param.name); });

// The case list depends on the patch and the options only: which cuts get
// a failing rerun too is no matter of the order the clean run took.
TEST(RehearsalCases, SameListFromRunToRun)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    Tool first = run_tool({scratch.host("/patch"), "--power-cuts", "--list-cases"});
    Tool second = run_tool({scratch.host("/patch"), "--power-cuts", "--list-cases"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(first.out, second.out);
    EXPECT_NE(first.out.find("0\tclean\n1\t"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(", failing rerun\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(", then rerun cut kill-"), std::string::npos) << "no double power cut\n" << first.out;
}

// Without --jobs, as many cases run at once as the rehearsal has cores to
// run on: a runner held to one core of the machine runs one.
TEST(RehearsalJobs, DefaultIsOnePerCoreItMayRunOn)
{
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    int core = 0;
    while (!CPU_ISSET(core, &mine)) {
        ++core;
    }
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    Launch how;
    how.core = core;
    Tool t = run_tool({scratch.host("/patch"), "--json", scratch.host("/report.json")}, how);
    ASSERT_EQ(t.status, 0) << t.err << t.out;
    json_object* j = json_tokener_parse(scratch.read("/report.json").c_str());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(json_object_get_int(member(member(j, "options"), "jobs")), 1);
    json_object_put(j);
}

// An updater that harms the flash only when it resumes the update a second
// time passes the clean run and every single cut; a double power cut (the
// rerun cut in its turn, then a clean run) shows it. One shard of the list
// holds such a case.
TEST(SecondCut, PlantedFaultShowsInADoublePowerCutOnly)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    SecondCutPlant plant = second_cut_plant(scratch);
    const Listed& second = plant.second;
    ASSERT_GT(second.index, 0) << plant.listing;
    const std::string& label = second.label;
    std::vector<std::string> shard = plant.args;
    shard.insert(shard.end(), {"--shard", second.shard, "--json", scratch.host("/report.json")});
    Tool t = run_tool(shard);
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    bool found = false;
    for (const Case& c : r.cases) {
        if (c.label == label) {
            found = true;
            EXPECT_EQ(c.kind, "second-cut");
            EXPECT_EQ(c.outcome, "failed") << c.label;
            EXPECT_NE(c.reason.find("mtd1 (zImage) differs from the patch's image"), std::string::npos) << c.reason;
        } else if (c.kind != "second-cut") {
            EXPECT_NE(c.outcome, "failed") << c.label << ": " << c.reason;
        }
    }
    EXPECT_TRUE(found) << label << " is not in the shard\n" << t.out;
}

struct Limit {
    const char* name;
    const char* option;
    const char* outcome;
    const char* reason;
};

[[maybe_unused]] void PrintTo(const Limit& l, std::ostream* os)
{
    *os << l.name;
}

class RehearsalLimit : public ::testing::TestWithParam<Limit> {};

// An updater that hangs: the case that outlives --case-timeout is FAILED,
// and at the end of --budget the case still running is stopped and
// reported not run; neither rehearsal passes, both reports hold the case
// with its time.
TEST_P(RehearsalLimit, EndsTheCaseAndSaysWhy)
{
    const Limit& l = GetParam();
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.write("/slow", "#!/bin/sh\nsleep 60\n", 0755);
    auto start = std::chrono::steady_clock::now();
    Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/slow"), l.option, "--json",
                       scratch.host("/report.json"), "--junit", scratch.host("/report.xml")});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    for (const std::string& p : report_problems(scratch.host("/report.json"), scratch.host("/report.xml"))) {
        ADD_FAILURE() << p;
    }
    Report r = report_of(scratch.read("/report.json"));
    EXPECT_EQ(r.verdict, "failed");
    ASSERT_EQ(r.cases.size(), 1U);
    EXPECT_EQ(r.cases[0].outcome, l.outcome);
    EXPECT_NE(r.cases[0].reason.find(l.reason), std::string::npos) << r.cases[0].reason;
    std::string junit = scratch.read("/report.xml");
    EXPECT_NE(junit.find(std::string(l.outcome) == "skipped" ? "<skipped message=\"" : "<failure type=\"timeout\""),
              std::string::npos)
        << junit;
}

const Limit kLimits[] = {
    {"CaseTimeout", "--case-timeout=2", "failed", "did not end within 2 s"},
    {"Budget", "--budget=2", "skipped", "the budget of 2 s ran out"},
};

INSTANTIATE_TEST_SUITE_P(Limits, RehearsalLimit, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// The appliance's own aarch64 updater, rehearsed from this machine under
// qemu user-mode emulation, with a planted fault: each program loads the
// shim of its own architecture and the fault is reported by name. Runs
// once an aarch64 build is there (KEST_AARCH64_BUILD; the suite's aarch64
// stage sets it).
TEST(RehearsalAarch64, PlantedFaultInAnAarch64Updater)
{
    const char* dir = std::getenv("KEST_AARCH64_BUILD");
    if (dir == nullptr || !fs::exists(std::string(dir) + "/sim/libkestplant.so")) {
        GTEST_SKIP() << "no aarch64 build named in KEST_AARCH64_BUILD";
    }
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    Tool t = run_tool({scratch.host("/patch"), "--updater", std::string(dir) + "/updater/updater", "--plant",
                       "staged-byte", "--json", scratch.host("/report.json")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    EXPECT_NE(t.out.find("under qemu user-mode emulation"), std::string::npos) << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U) << t.out;
    EXPECT_EQ(r.cases[0].outcome, "failed");
    EXPECT_NE(r.cases[0].reason.find("KestUpgradePackages"), std::string::npos) << r.cases[0].reason;
}

// An eMMC appliance described with its real rd.gz: a patch without that
// file's checksum line cannot install there, and the gate names the line.
TEST(RehearsalEmmc, RealRdGzMissingFromThePatchFails)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    std::string rd = sandbox::bytes(5000, 77);
    scratch.write("/rd.gz", rd);
    std::ifstream in(example("emmc"));
    std::string description;
    for (std::string line; std::getline(in, line);) {
        description += line.rfind("boot-file   rd.gz", 0) == 0 ? "boot-file rd.gz from=" + scratch.host("/rd.gz") + "\n"
                                                                : line + "\n";
    }
    scratch.write("/appliance", description);
    Tool t = run_tool({scratch.host("/patch"), "--appliance", scratch.host("/appliance"), "--json",
                       scratch.host("/report.json")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U);
    EXPECT_EQ(r.cases[0].outcome, "failed");
    std::string line = sandbox::checksumLine(scratch.host("/rd.gz"), "rd.gz");
    line.pop_back();
    EXPECT_NE(r.cases[0].reason.find("add the line \"" + line + "\""), std::string::npos) << r.cases[0].reason;
}

struct Size {
    const char* text;
    long long value;  // -1: not a size
};

// Sizes are exact: decimal (a leading zero is no octal), 0x, K, M, G.
TEST(ApplianceDescription, SizesAreExact)
{
    const Size sizes[] = {{"64K", 65536},  {"64k", 65536},       {"1M", 1 << 20},     {"1m", 1 << 20},
                          {"2G", 2LL << 30}, {"010", 10},          {"0x40000", 0x40000}, {"0X10K", 16 << 10},
                          {"", -1},        {"-1", -1},           {"1.5M", -1},        {"64KB", -1},
                          {"0x", -1},      {"99999999999999999999", -1}, {"99999999999G", -1}};
    for (const Size& s : sizes) {
        unsigned long long v = 0;
        bool ok = rehearse::size_of(s.text, v);
        EXPECT_EQ(ok, s.value >= 0) << s.text;
        if (ok && s.value >= 0) {
            EXPECT_EQ(v, static_cast<unsigned long long>(s.value)) << s.text;
        }
    }
}

}  // namespace
