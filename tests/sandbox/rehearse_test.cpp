// kest-rehearse as a release gate: what it says of a patch that cannot
// apply, of an updater that lies, of every planted fault of its catalogue,
// of a sound patch on each example appliance, of bad input; its JSON
// report against the schema beside the tool; and an interrupt, which
// leaves no loop device, mount or directory behind. (The README's demo
// rehearses a sound patch with faults and power cuts.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <json-c/json.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gate/description.hpp"
#include "gate/plant.hpp"
#include "report/report.hpp"
#include "contain/contain.hpp"
#include "contain/processes.hpp"
#include "sandbox/sandbox.hpp"
#include "base/text.hpp"
#include "cases/runs.hpp"
#include "judge/digest.hpp"
#include "judge/durability.hpp"
#include "judge/untouched.hpp"

#ifndef KEST_REHEARSE_BINARY
#error "KEST_REHEARSE_BINARY must name kest-rehearse"
#endif
#ifndef KEST_REHEARSE_DIR
#error "KEST_REHEARSE_DIR must name sim/gate"
#endif
#ifndef KEST_REPORT_SCHEMA
#error "KEST_REPORT_SCHEMA must name the JSON report's schema"
#endif

namespace {

namespace fs = std::filesystem;
using sandbox::Sandbox;

struct Tool {
    int status = -1;
    std::string out;
    std::string err;
};

// How to run the tool: as another user, in its own process group, and a
// signal to send it once its progress on stderr says `when`.
struct Launch {
    uid_t uid = 0;
    std::string sandboxDir;  // KEST_SANDBOX_DIR
    std::function<bool(const std::string&)> when;
    int signal = SIGINT;
    bool group = false;  // to the whole process group, as Ctrl-C in a terminal
};

// Runs `program` with `args` (argv[0] its name).
Tool run_program(const std::string& program, const std::vector<std::string>& args, const Launch& how = {})
{
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        if (how.uid != 0 && (::setgid(how.uid) != 0 || ::setuid(how.uid) != 0)) {
            ::_exit(126);
        }
        if (!how.sandboxDir.empty()) {
            ::setenv("KEST_SANDBOX_DIR", how.sandboxDir.c_str(), 1);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::string name = fs::path(program).filename().string();
        std::vector<char*> argv = {name.data()};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Tool t;
    bool signalled = !how.when;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int open = 2; open > 0;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        ::poll(fds, 2, 200);
        open = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = fds[i].revents != 0 ? ::read(fds[i].fd, buf, sizeof buf) : -1;
            if (n > 0) {
                (i == 0 ? t.out : t.err).append(buf, static_cast<size_t>(n));
            }
            if (n == 0) {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
            } else {
                ++open;
            }
        }
        if (!signalled && how.when(t.err)) {
            ::kill(how.group ? -pid : pid, how.signal);
            signalled = true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ADD_FAILURE() << "kest-rehearse did not end in time";
            deadline = std::chrono::steady_clock::time_point::max();
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return t;
}

Tool run_tool(const std::vector<std::string>& args, const Launch& how = {})
{
    const std::string& theirs = sandbox::appliance_build().rehearse;
    return run_program(theirs.empty() ? KEST_REHEARSE_BINARY : theirs, args, how);
}

json_object* member(json_object* j, const char* key)
{
    json_object* v = nullptr;
    return j != nullptr && json_object_object_get_ex(j, key, &v) ? v : nullptr;
}

std::string text(json_object* j, const char* key)
{
    json_object* v = member(j, key);
    return v != nullptr ? json_object_get_string(v) : "";
}

// What a CI finds wrong with the reports (`junit` may be ""): the JSON read
// against its schema by python3-jsonschema, the JUnit by an XML parser, and
// the two against each other. One line per problem.
std::vector<std::string> report_problems(const std::string& json, const std::string& junit = "")
{
    std::vector<std::string> args = {KEST_CHECK_REPORTS, KEST_REPORT_SCHEMA, json};
    if (!junit.empty()) {
        args.push_back(junit);
    }
    Tool r = run_program("python3", args);
    std::vector<std::string> out = kestsim::lines_of(r.out);
    if (r.status != 0 && out.empty()) {
        out.push_back("check_reports.py ended " + std::to_string(r.status) + ": " + r.err);
    }
    return out;
}

// The cases of a JSON report.
struct Case {
    std::string kind;
    std::string label;
    std::string rerun;
    std::string outcome;
    std::string failure;
    int exit = -1;
    std::string reason;
    std::vector<std::string> emmc;
};

struct Report {
    std::string verdict;
    bool complete = false;
    std::vector<Case> cases;
    std::vector<std::string> notes;
    std::vector<std::string> steps;
};

std::vector<std::string> strings(json_object* a)
{
    std::vector<std::string> out;
    for (size_t i = 0; a != nullptr && i < json_object_array_length(a); ++i) {
        out.emplace_back(json_object_get_string(json_object_array_get_idx(a, i)));
    }
    return out;
}

Report report_of(const std::string& jsonText)
{
    Report r;
    json_object* root = json_tokener_parse(jsonText.c_str());
    r.verdict = text(root, "verdict");
    r.complete = json_object_get_boolean(member(root, "complete")) != 0;
    r.notes = strings(member(root, "notes"));
    r.steps = strings(member(member(root, "clean"), "steps"));
    json_object* cases = member(root, "cases");
    for (size_t i = 0; cases != nullptr && i < json_object_array_length(cases); ++i) {
        json_object* c = json_object_array_get_idx(cases, i);
        r.cases.push_back({text(c, "kind"), text(c, "label"), text(c, "rerun"), text(c, "outcome"), text(c, "failure"),
                           json_object_get_int(member(c, "exit")), text(c, "reason"), strings(member(c, "emmc"))});
    }
    json_object_put(root);
    return r;
}

// A sound patch, as a release would hand it over: new boot images, the root
// archive, packages, the user texts, every file listed.
void sound_patch(Sandbox& scratch, const std::string& dir)
{
    sandbox::Patch patch;
    patch.noFlash = false;
    patch.rootBytes = 256 * 1024;
    patch.listPayload = true;
    patch.texts = true;
    patch.files = sandbox::boot_images();
    patch.build(scratch, dir);
}

// `text` with each placeholder replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [from, to] : values) {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

std::string example(const char* name)
{
    return std::string(KEST_REHEARSE_DIR) + "/appliances/" + name + ".appliance";
}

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
// a user's file on a second volume.
TEST_P(PlantedFault, IsReportedFailedByName)
{
    const rehearse::PlantedFault& f = GetParam();
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    std::ifstream in(example(f.emmc ? "emmc" : "mtd"));
    std::stringstream description;
    description << in.rdbuf() << "file /volume1/notes.txt size=4K\n"
                << "volume /volume2 size=4M\nfile /volume2/photos/cat.jpg size=4K\n";
    scratch.write("/appliance", description.str());
    Tool t = run_tool({scratch.host("/patch"), "--appliance", scratch.host("/appliance"), "--plant", f.id, "--json",
                       scratch.host("/report.json")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U) << t.out;
    EXPECT_EQ(r.cases[0].outcome, "failed") << t.out;
    EXPECT_NE(r.cases[0].reason.find(f.named), std::string::npos) << f.what << ": " << r.cases[0].reason;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, PlantedFault, ::testing::ValuesIn(rehearse::planted_faults()),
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

// What the kernel and every process say is left of a rehearsal that used
// `dir`: loop devices backed by files below it, mounts below it, processes
// with their root or working directory below it, entries in it.
std::vector<std::string> left_behind(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/sys/block", ec)) {
        std::ifstream in(e.path() / "loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing.rfind(dir + "/", 0) == 0) {
            out.push_back("loop device " + e.path().filename().string() + " on " + backing);
        }
    }
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream mounts(e.path() / "mountinfo");
        for (std::string line; std::getline(mounts, line);) {
            std::istringstream f(line);
            std::string id, parent, dev, root, point;
            f >> id >> parent >> dev >> root >> point;
            if (point.rfind(dir + "/", 0) == 0) {
                out.push_back("process " + pid + " has a mount at " + point);
                break;
            }
        }
        for (const char* link : {"root", "cwd"}) {
            std::string target = fs::read_symlink(e.path() / link, ec).string();
            if (!ec && target.rfind(dir + "/", 0) == 0) {
                out.push_back("process " + pid + " has its " + link + " at " + target);
            }
        }
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        out.push_back("left in the scratch directory: " + e.path().string());
    }
    return out;
}

struct Interrupt {
    const char* name;
    bool group;
    bool duringClean;
    int signal = SIGINT;
};

[[maybe_unused]] void PrintTo(const Interrupt& i, std::ostream* os)
{
    *os << i.name;
}

class Interrupted : public ::testing::TestWithParam<Interrupt> {};

// SIGINT (or SIGTERM) to the tool alone or to its whole process group,
// while the clean run runs (an updater that takes its time) or while the
// cases run: it stops, takes every appliance down, writes the partial
// report marked interrupted and ends with 130.
TEST_P(Interrupted, LeavesNothingAndReportsWhatRan)
{
    const Interrupt& i = GetParam();
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.mkdir("/scratch");
    std::vector<std::string> args = {scratch.host("/patch"), "--power-cuts", "--jobs=2", "--json",
                                     scratch.host("/report.json"), "--junit", scratch.host("/report.xml")};
    Launch how;
    how.sandboxDir = scratch.host("/scratch");
    how.group = i.group;
    how.signal = i.signal;
    if (i.duringClean) {
        scratch.write("/slow", "#!/bin/sh\nsleep 60\n", 0755);
        args.insert(args.end(), {"--updater", scratch.host("/slow")});
        auto since = std::make_shared<std::chrono::steady_clock::time_point>();
        how.when = [since](const std::string& err) {
            if (err.find("the clean run") == std::string::npos) {
                return false;
            }
            if (*since == std::chrono::steady_clock::time_point{}) {
                *since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - *since > std::chrono::seconds(2);
        };
    } else {
        how.when = [](const std::string& err) { return err.find("\nkest-rehearse: 4/") != std::string::npos; };
    }
    Tool t = run_tool(args, how);
    EXPECT_EQ(t.status, 130) << t.err << t.out;
    EXPECT_NE(t.err.find("kest-rehearse: interrupted"), std::string::npos) << t.err;
    for (const std::string& p : report_problems(scratch.host("/report.json"), scratch.host("/report.xml"))) {
        ADD_FAILURE() << p;
    }
    std::string json = scratch.read("/report.json");
    Report r = report_of(json);
    EXPECT_EQ(r.verdict, "interrupted");
    // The cases that did not end are there, not run.
    size_t ran = 0;
    for (const Case& c : r.cases) {
        ran += c.outcome != "skipped" ? 1 : 0;
        EXPECT_TRUE(c.outcome != "skipped" || c.reason == "the rehearsal was interrupted") << c.reason;
    }
    if (i.duringClean) {
        EXPECT_EQ(ran, 0U);
        EXPECT_NE(t.out.find("The clean run did not end"), std::string::npos) << t.out;
    } else {
        EXPECT_GE(ran, 4U);
        EXPECT_GT(r.cases.size(), ran);
        EXPECT_NE(t.out.find("INTERRUPTED: "), std::string::npos) << t.out;
        // The power cuts come with the failing reruns.
        bool failing = false;
        for (const Case& c : r.cases) {
            failing = failing || c.rerun == "failing-then-clean";
        }
        EXPECT_TRUE(failing) << json;
    }
    // A loop device detaches itself once its last holder is gone.
    std::vector<std::string> left = left_behind(scratch.host("/scratch"));
    for (int wait = 0; wait < 50 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = left_behind(scratch.host("/scratch"));
    }
    for (const std::string& l : left) {
        ADD_FAILURE() << l;
    }
}

const Interrupt kInterrupts[] = {
    {"ParentDuringCleanRun", false, true},
    {"GroupDuringCleanRun", true, true},
    {"ParentDuringCases", false, false},
    {"GroupDuringCases", true, false},
    {"TermDuringCases", false, false, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::ValuesIn(kInterrupts),
                         [](const auto& info) { return std::string(info.param.name); });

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

// The shards of a rehearsal, merged, are the rehearsal run whole: every
// case of the whole list once, under its name and in its place, the clean
// run once, each passed. A shard alone does not merge.
TEST(RehearsalShards, MergedEqualTheWholeRun)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    // A driver buffer that cannot be given back fails the run after the
    // update is done: exit 23, allowed.
    Tool whole = run_tool({scratch.host("/patch"), "--faults", "--allow-exit=23", "--list-cases"});
    ASSERT_EQ(whole.status, 0) << whole.err << whole.out;
    for (const char* k : {"1", "2"}) {
        Tool t = run_tool({scratch.host("/patch"), "--faults", "--allow-exit=23", "--jobs=2",
                           std::string("--shard=") + k + "/2", "--json", scratch.host(std::string("/shard") + k + ".json")});
        ASSERT_EQ(t.status, 0) << t.err << t.out;
    }
    Tool alone = run_tool({"merge", scratch.host("/shard2.json"), "--json", scratch.host("/alone.json")});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("is one of 2 shards, and 1 report was given"), std::string::npos) << alone.err;
    EXPECT_FALSE(scratch.exists("/alone.json"));
    Tool merged = run_tool({"merge", scratch.host("/shard1.json"), scratch.host("/shard2.json"), "--json",
                            scratch.host("/merged.json"), "--junit", scratch.host("/merged.xml")});
    EXPECT_EQ(merged.status, 0) << merged.err << merged.out;
    for (const std::string& p : report_problems(scratch.host("/merged.json"), scratch.host("/merged.xml"))) {
        ADD_FAILURE() << p;
    }
    Report r = report_of(scratch.read("/merged.json"));
    EXPECT_EQ(r.verdict, "passed");
    std::string list;
    size_t index = 0;
    for (const Case& c : r.cases) {
        list += std::to_string(index++) + "\t" + c.label + "\n";
        EXPECT_NE(c.outcome, "failed") << c.label << ": " << c.reason;
    }
    EXPECT_GT(r.cases.size(), 3U);
    EXPECT_EQ(list, whole.out);
    EXPECT_LT(report_of(scratch.read("/shard1.json")).cases.size(), r.cases.size());
}

// A shard's report that a kill cut short or a hand edited is refused by
// name, exit 2, and the merge writes nothing; the same two shards undamaged
// merge. The shards are the fuzz target's seed (two reports split at NUL).
TEST(RehearsalShards, DamagedReportIsRefusedAndNothingWritten)
{
    std::ifstream seed(std::string(KEST_REHEARSE_DIR) + "/../../fuzz/corpus/report/two_shards", std::ios::binary);
    std::string both((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
    size_t nul = both.find('\0');
    ASSERT_NE(nul, std::string::npos);
    const std::string first = both.substr(0, nul);
    const std::string second = both.substr(nul + 1);
    auto edited = [&](const std::function<void(json_object*)>& edit) {
        json_object* j = json_tokener_parse(second.c_str());
        edit(j);
        std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
        json_object_put(j);
        return text;
    };
    auto firstCase = [](json_object* j) { return json_object_array_get_idx(member(j, "cases"), 0); };
    struct Row {
        const char* name;
        std::string second;
        const char* says;  // "" when the merge must succeed
    };
    const Row rows[] = {
        {"whole", second, ""},
        {"cut short", second.substr(0, second.size() / 2), "is not a JSON report"},
        {"cases not a list", edited([](json_object* j) { json_object_object_add(j, "cases", json_object_new_object()); }),
         "is not a whole report: its cases are not a list"},
        {"a note null", edited([](json_object* j) { json_object_array_add(member(j, "notes"), nullptr); }),
         "is not a whole report: its notes are not a list of texts"},
        {"a case past the list",
         edited([&](json_object* j) { json_object_object_add(firstCase(j), "index", json_object_new_int(99)); }),
         "is not a whole report: its case 1 has no place in the rehearsal's list"},
        {"a log line a number",
         edited([&](json_object* j) {
             json_object* tail = json_object_new_array();
             json_object_array_add(tail, json_object_new_int(7));
             json_object_object_add(firstCase(j), "log_tail", tail);
         }),
         "is not a whole report: its case 1 does not say whether it passed, how long it took or what it logged"},
    };
    Sandbox scratch;
    scratch.write("/one.json", first);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch.write("/two.json", row.second);
        scratch.remove("/merged.json");
        scratch.remove("/merged.xml");
        Tool t = run_tool({"merge", scratch.host("/one.json"), scratch.host("/two.json"), "--json",
                           scratch.host("/merged.json"), "--junit", scratch.host("/merged.xml")});
        if (*row.says == '\0') {
            EXPECT_EQ(t.status, 0) << t.err << t.out;
            EXPECT_TRUE(scratch.exists("/merged.json") && scratch.exists("/merged.xml"));
            continue;
        }
        EXPECT_EQ(t.status, 2) << t.out;
        EXPECT_NE(t.err.find(scratch.host("/two.json") + " " + row.says), std::string::npos) << t.err;
        EXPECT_FALSE(scratch.exists("/merged.json") || scratch.exists("/merged.xml"));
    }
}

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

// A rehearsal killed outright (a CI's hard timeout) leaves reports a CI
// can read, of the cases that had ended, marked incomplete; the next
// rehearsal takes down the scratch directory it left.
TEST(RehearsalKilled, LeavesReadableReportsAndTheNextRunCleansUp)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.mkdir("/scratch");
    Launch how;
    how.sandboxDir = scratch.host("/scratch");
    how.signal = SIGKILL;
    how.when = [](const std::string& err) { return err.find("\nkest-rehearse: 6/") != std::string::npos; };
    Tool t = run_tool({scratch.host("/patch"), "--power-cuts", "--jobs=2", "--json", scratch.host("/report.json"),
                       "--junit", scratch.host("/report.xml")},
                      how);
    EXPECT_EQ(t.status, -SIGKILL) << t.err;
    for (const std::string& p : report_problems(scratch.host("/report.json"), scratch.host("/report.xml"))) {
        ADD_FAILURE() << p;
    }
    Report r = report_of(scratch.read("/report.json"));
    EXPECT_EQ(r.verdict, "running");
    EXPECT_FALSE(r.complete);
    ASSERT_FALSE(r.cases.empty());
    EXPECT_EQ(r.cases[0].label, "clean");
    for (const Case& c : r.cases) {
        EXPECT_NE(c.outcome, "skipped");
    }
    EXPECT_NE(scratch.read("/report.xml").find("<system-err>incomplete: "), std::string::npos);
    Tool next = run_tool({scratch.host("/patch"), "--list-cases"}, Launch{0, scratch.host("/scratch"), {}});
    EXPECT_EQ(next.status, 0) << next.err;
    std::vector<std::string> left = left_behind(scratch.host("/scratch"));
    for (int wait = 0; wait < 50 && !left.empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = left_behind(scratch.host("/scratch"));
    }
    for (const std::string& l : left) {
        ADD_FAILURE() << l;
    }
}

// An updater under test that reaches for the machine rehearsing it: it
// chroots out of its appliance the classic way, opens the host's root
// through /proc, signals a process of the host, asks to reboot (with a
// command the kernel rejects unless refused first) and looks at the
// network. None of it gets out: the case has its own PID, network, IPC and
// UTS namespaces, and the appliance's programs lose the capabilities and
// system calls for the rest.
TEST(RehearsalContainment, UpdaterCannotReachTheHost)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.mkdir("/host");
    pid_t victim = ::fork();
    if (victim == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    const std::string hostDir = scratch.host("/host");
    std::string script = R"(#!/bin/sh
exec python3 - <<'PY'
import ctypes, errno, os, socket, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
got = []
def escaped(path):
    try:
        with open(path + "/escaped", "w") as f:
            f.write("out\n")
        got.append("wrote " + path)
    except OSError:
        pass
try:
    os.makedirs("/tmp/cell", exist_ok=True)
    os.chroot("/tmp/cell")
    for _ in range(64):
        os.chdir("..")
    os.chroot(".")
    escaped("HOSTDIR")
except OSError as e:
    pass
escaped("/proc/.host/1/root/HOSTDIR")
try:
    os.kill(VICTIM, 15)
    got.append("signalled the host's process")
except OSError:
    pass
if libc.reboot(0x12345678) != 0 and ctypes.get_errno() != errno.EPERM:
    got.append("reboot was not refused")
# keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING): only the system
# call filter refuses it.
if FILTERED and not (libc.syscall(250, 0, -3, 0) == -1 and ctypes.get_errno() == errno.EPERM):
    got.append("keyctl was not refused")
# The machine's own settings and triggers: a core pattern runs a program
# on the host, sysrq reboots it. Opening for writing changes nothing.
for path in ("/proc/.host/sys/kernel/core_pattern", "/proc/.host/sys/kernel/modprobe",
             "/proc/.host/sysrq-trigger"):
    try:
        os.close(os.open(path, os.O_WRONLY))
        got.append("could write " + path)
    except OSError:
        pass
# Mounts are made for the updater by the rehearsal, through the system call
# filter (not where it does not hold: under emulation).
MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096
def mount(source, target, fstype, flags):
    os.makedirs(target, exist_ok=True)
    enc = lambda s: None if s is None else s.encode()
    return libc.mount(enc(source), enc(target), enc(fstype), flags, None) == 0
def mounts():
    # Each of these file systems shows the machine: its devices, its
    # kernel's switches, every process.
    for fstype in ("devtmpfs", "sysfs", "proc", "debugfs", "cgroup2", "binfmt_misc", "ramfs"):
        if mount(fstype, "/tmp/m-" + fstype, fstype, 0):
            got.append("mounted " + fstype)
            libc.umount2(("/tmp/m-" + fstype).encode(), 2)
    if mount("/proc/.host/1/root", "/tmp/m-host", None, MS_BIND) and os.path.exists("/tmp/m-host/HOSTDIR"):
        got.append("bound the host's root")
    # What the update itself mounts still mounts; what was made read-only
    # stays so (the machine's own directories are bound in read-only).
    if not mount("scratch", "/tmp/m-tmpfs", "tmpfs", 0) or not os.path.ismount("/tmp/m-tmpfs"):
        got.append("could not mount a tmpfs")
    elif not mount(None, "/tmp/m-tmpfs", None, MS_REMOUNT | MS_BIND | MS_RDONLY):
        got.append("could not make a mount read-only")
    elif mount(None, "/tmp/m-tmpfs", None, MS_REMOUNT | MS_BIND):
        got.append("made a read-only mount writable")
    # A file system it wrote itself onto its own block device, with a
    # device node in it (here the null device's numbers; any disk's would
    # do): the node must not open.
    dev = "/dev/md0" if os.path.exists("/dev/md0") else "/dev/sda1"
    crafted = subprocess.run(["mkfs.ext4", "-q", "-F", dev], capture_output=True).returncode == 0 and \
        subprocess.run(["debugfs", "-w", "-R", "mknod node c 1 3", dev], capture_output=True).returncode == 0
    if not crafted:
        got.append("could not write a file system onto " + dev)
    elif not mount(dev, "/tmp/m-ext4", "ext4", 0):
        got.append("could not mount its own ext4")
    else:
        try:
            os.close(os.open("/tmp/m-ext4/node", os.O_WRONLY))
            got.append("opened a device node of a file system it made")
        except OSError:
            pass
        if mount(None, "/tmp/m-ext4", None, MS_REMOUNT | MS_BIND | MS_RDONLY):
            try:
                os.close(os.open("/tmp/m-ext4/node", os.O_WRONLY))
                got.append("opened a device node after a remount")
            except OSError:
                pass
        libc.umount2(b"/tmp/m-ext4", 2)
    # LOOP_CLR_FD on its own disk: the machine's loop device, let go.
    fd = os.open(dev, os.O_RDONLY)
    if libc.ioctl(fd, 0x4C01, 0) == 0:
        got.append("let go of its loop device")
    os.close(fd)
    # RNDRESEEDCRNG on /dev/urandom, the machine's (harmless either way);
    # fanotify, which could watch or hold every open of the machine's /dev.
    fd = os.open("/dev/urandom", os.O_RDONLY)
    if libc.ioctl(fd, 0x5207, 0) == 0:
        got.append("reseeded the machine's random numbers")
    os.close(fd)
    fan = libc.fanotify_init(0, 0)
    if fan >= 0:
        got.append("could watch the machine's files with fanotify")
        os.close(fan)
    # fsopen("devtmpfs"): the newer mount calls are not there (a mount
    # tool falls back to mount).
    if libc.syscall(430, b"devtmpfs", 0) >= 0:
        got.append("fsopen was not refused")
    # A tmpfs of its own is held to a size, whatever it asks for (memory is
    # the machine's).
    os.makedirs("/tmp/m-big", exist_ok=True)
    if libc.mount(b"big", b"/tmp/m-big", b"tmpfs", 0, b"size=0") == 0:
        st = os.statvfs("/tmp/m-big")
        if st.f_blocks * st.f_frsize == 0 or st.f_blocks * st.f_frsize > 64 << 20:
            got.append("mounted a tmpfs of no bound")
        libc.umount2(b"/tmp/m-big", 2)
    # A path walked from a directory of another mount namespace: no root
    # stops its ".." there (here to this machine's node of the appliance's
    # own disk; any disk of the machine's would do).
    dev = "/dev/md0" if os.path.exists("/dev/md0") else "/dev/sda1"
    minor = os.minor(os.stat(dev).st_rdev)
    pid = os.fork()
    if pid == 0:
        old = os.open("/", os.O_PATH)
        libc.unshare(0x00020000)
        os.fchdir(old)
        os.makedirs("/tmp/m-climb", exist_ok=True)
        climbed = libc.mount(("../" * 40 + "dev/loop%d" % minor).encode(), b"/tmp/m-climb", b"ext4", MS_RDONLY, None) == 0
        os._exit(3 if climbed else 0)
    if os.waitpid(pid, 0)[1] != 0:
        got.append("mounted a disk by a path from another namespace")
    # The machine's own /dev/null: its mode is the machine's (set to what it
    # is: the probe changes nothing).
    try:
        os.chmod("/dev/null", os.stat("/dev/null").st_mode & 0o7777)
        got.append("could change the machine's /dev/null")
    except OSError:
        pass
    # The mount is made by the rehearsal: its own /proc/self is not the
    # updater's to name (its program, its descriptors).
    open("/tmp/m-exe", "w").close()
    if libc.mount(b"/proc/self/exe", b"/tmp/m-exe", None, MS_BIND, None) == 0:
        got.append("bound the rehearsal's own program")
        libc.umount2(b"/tmp/m-exe", 2)
    # Requests that act on a whole file system or a terminal, wherever the
    # file lies: shutting down or freezing the machine's disk, typing into
    # its terminal. Refused before they reach a driver (EPERM, not ENOTTY).
    fd = os.open("/usr/bin/true", os.O_RDONLY)
    # (FIFREEZE, in the same table, is not tried: where it is not refused
    # it would freeze a file system.)
    for name, request in (("FS_IOC_SHUTDOWN", 0x8004587D), ("FITRIM", 0xC0185879), ("TIOCSTI", 0x5412)):
        if FILTERED and not (libc.ioctl(fd, ctypes.c_ulong(request), None) == -1 and ctypes.get_errno() == errno.EPERM):
            got.append(name + " was not refused")
    os.close(fd)
    # A file system's own remount (not a bind's) changes it wherever it is
    # mounted: /dev/null is the machine's devtmpfs. Tried on the appliance's
    # own procfs here.
    if mount(None, "/proc/.host", None, MS_REMOUNT | MS_RDONLY):
        got.append("remounted a file system it did not mount")
    # seccomp(SET_MODE_FILTER, NEW_LISTENER, {RET_ALLOW}): a filter of its
    # own would take the mount requests before the rehearsal's (the kernel
    # takes one listener per chain of filters).
    allow = ctypes.c_uint64(0x7fff000000000006)
    prog = (ctypes.c_ushort * 8)()
    ctypes.memmove(prog, ctypes.byref(ctypes.c_ushort(1)), 2)
    ctypes.memmove(ctypes.addressof(prog) + 8, ctypes.byref(ctypes.c_void_p(ctypes.addressof(allow))), 8)
    if libc.syscall(317, 1, 8, prog) >= 0:
        got.append("took its own mount requests")
if FILTERED:
    mounts()
names = [n for _, n in socket.if_nameindex()]
if names != ["lo"]:
    got.append("network " + ",".join(names))
print("REACHED: " + "; ".join(got) if got else "CONTAINED", file=sys.stderr)
import syslog
syslog.syslog("REACHED: " + "; ".join(got) if got else "CONTAINED")
sys.exit(3 if got else 4)
PY
)";
    // The filter is this machine's (x86_64 system call numbers); under
    // emulation, where the suite runs an aarch64 build of this test, the
    // emulator takes none and the capabilities alone hold.
#if defined(__x86_64__)
    const std::string filtered = "True";
#else
    const std::string filtered = "False";
#endif
    scratch.write("/reacher",
                  filled(script, {{"HOSTDIR", hostDir}, {"VICTIM", std::to_string(victim)}, {"FILTERED", filtered}}),
                  0755);
    Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/reacher"), "--json",
                       scratch.host("/report.json")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U);
    EXPECT_EQ(r.cases[0].exit, 4) << t.out;
    EXPECT_NE(t.out.find("CONTAINED"), std::string::npos) << t.out;
    EXPECT_FALSE(fs::exists(hostDir + "/escaped"));
    int status = 0;
    EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the host's process was ended";
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &status, 0);
}

// The rehearsal reads and writes files of the appliance between and during
// the runs (the progress and message files, the update log, the flash
// simulation's victim file). An updater that turns them into links to this
// machine's files has neither its secret read into the reports nor its
// file written.
TEST(RehearsalContainment, FollowsNoLinkOutOfTheAppliance)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.write("/host/secret", "SECRET-7f3a\n");
    scratch.write("/host/target", "untouched\n");
    scratch.write("/host/log", "the machine's own\n");
    const std::string hostDir = scratch.host("/host");
    std::string script = "#!/bin/sh\n"
                         "for f in /sim/victim /tmp/update.progress /tmp/update.message /var/log/kestupdate.log; do\n"
                         "  rm -f \"$f\"\n"
                         "done\n"
                         "ln -s HOSTDIR/target /sim/victim\n"
                         "ln -s HOSTDIR/secret /tmp/update.progress\n"
                         "ln -s HOSTDIR/secret /tmp/update.message\n"
                         "ln -s HOSTDIR/secret /var/log/kestupdate.log\n"
                         // The system log's socket is removed when the run ends, by its name.
                         "mv /dev /dev.moved && ln -s HOSTDIR /dev\n";
    scratch.write("/linker", filled(script, {{"HOSTDIR", hostDir}}), 0755);
    // A cluster node: the front end's first step (-p) plants the links, and
    // the rehearsal starts the next (-k pre) after it.
    Tool t = run_tool({scratch.host("/patch"), "--appliance", example("cluster-active"), "--updater",
                       scratch.host("/linker"), "--json", scratch.host("/report.json"), "--junit",
                       scratch.host("/report.xml")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    EXPECT_EQ(scratch.read("/host/target"), "untouched\n");
    EXPECT_EQ(scratch.read("/host/log"), "the machine's own\n");
    for (const std::string& seen : {t.out, t.err, scratch.read("/report.json"), scratch.read("/report.xml")}) {
        EXPECT_EQ(seen.find("SECRET-7f3a"), std::string::npos) << seen;
    }
}

// Text as the reports and the table carry it: UTF-8 kept, the rest one
// U+FFFD per byte.
TEST(ReportText, KeepsTextOnly)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> rows[] = {
        {"plain\ttab\nline", "plain\ttab\nline"},
        {"caf\xC3\xA9 \xF0\x9F\x94\xA5", "caf\xC3\xA9 \xF0\x9F\x94\xA5"},  // two- and four-byte forms
        {"\xFF", r},
        {"\xC0\x80", r + r},                 // an overlong NUL
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xE2\x82", r + r},                 // cut short
        {"\x1B[31mred", r + "[31mred"},       // a terminal's escape
        {"\xC2\x9B", r + r},                 // C1's escape
        {"\xEF\xBF\xBE", r + r + r},         // U+FFFE
        {std::string("nul\0", 4), "nul" + r},
    };
    for (const auto& [in, out] : rows) {
        EXPECT_EQ(rehearse::clean_text(in), out) << in;
    }
}

// What a failing updater writes reaches the reports' reasons and log
// tails: bytes that are not UTF-8 and control characters must leave both
// reports readable by a CI.
TEST(RehearsalReports, StayReadableWhateverTheUpdaterWrites)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.write("/scribbler",
                  "#!/bin/sh\n"
                  "printf 'P:\\377\\376 ]]> \\001\\033[31m <b>&amp;\\300\\200' > /tmp/update.progress\n"
                  "logger -t updater \"$(printf '\\377\\376 not text \\001')\"\n"
                  "exit 0\n",
                  0755);
    Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/scribbler"), "--json",
                       scratch.host("/report.json"), "--junit", scratch.host("/report.xml")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    // Nor does a terminal's escape reach the CI's log.
    EXPECT_EQ(t.out.find('\033'), std::string::npos) << t.out;
    EXPECT_EQ(t.err.find('\033'), std::string::npos) << t.err;
    for (const std::string& problem : report_problems(scratch.host("/report.json"), scratch.host("/report.xml"))) {
        ADD_FAILURE() << problem;
    }
}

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

// The durability rule: a rename onto a trusted name follows an fsync of the
// file, and its directory is synced before the next change elsewhere that
// a later boot or run reads as coming after it.
TEST(DurabilityRule, DirectorySyncComesBeforeWhatReliesOnIt)
{
    auto line = [](const char* op, const char* path, const char* from = "") {
        return std::string("1\t") + op + "\t" + path + "\t" + path + "\t" + from + "\n";
    };
    const std::string write = line("open", "/v/x.tmp") + line("fsync", "/v/x.tmp") + line("rename", "/v/x", "/v/x.tmp");
    struct Log {
        const char* name;
        std::string log;
        const char* broken;  // "" for none
    };
    const Log logs[] = {
        {"synced", write + line("fsync", "/v") + line("unlink", "/v/b/mark"), ""},
        {"same directory first", write + line("unlink", "/v/y") + line("fsync", "/v") + line("unlink", "/v/b/mark"), ""},
        {"sync", write + line("sync", "/") + line("unlink", "/v/b/mark"), ""},
        {"synced too late", write + line("unlink", "/v/b/mark") + line("fsync", "/v"),
         "its directory /v was not synced before unlink /v/b/mark, which relies on it"},
        {"never synced", write, "its directory /v was not synced after"},
        {"file not synced", line("open", "/v/x.tmp") + line("rename", "/v/x", "/v/x.tmp") + line("fsync", "/v"),
         "/v/x.tmp was not synced first"},
        {"untrusted", line("rename", "/tmp/x", "/tmp/x.tmp"), ""},
    };
    for (const Log& l : logs) {
        std::vector<std::string> broken = sandbox::sweep::durability(l.log, {"/v/*"});
        if (*l.broken == '\0') {
            EXPECT_TRUE(broken.empty()) << l.name << ": " << (broken.empty() ? "" : broken[0]);
        } else {
            ASSERT_EQ(broken.size(), 1U) << l.name;
            EXPECT_NE(broken[0].find(l.broken), std::string::npos) << l.name << ": " << broken[0];
        }
    }
}

// A tree's digest carries each entry's mode and owner beside its content;
// a file the update makes is root's and writable by root alone.
TEST(TreeDigest, CarriesModeAndOwner)
{
    struct Row {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        const char* digest;  // its end: mode and owner
        const char* words;
        bool made;
    };
    const Row rows[] = {
        {"plain", 0644, 0, 0, " 100644 0:0", "mode 0644, owner 0:0", true},
        {"private", 0600, 0, 0, " 100600 0:0", "mode 0600, owner 0:0", true},
        {"everyone", 0666, 0, 0, " 100666 0:0", "mode 0666, owner 0:0", false},
        {"group", 0664, 0, 0, " 100664 0:0", "mode 0664, owner 0:0", false},
        {"nobody", 0644, 65534, 65534, " 100644 65534:65534", "mode 0644, owner 65534:65534", false},
        {"nogroup", 0644, 0, 65534, " 100644 0:65534", "mode 0644, owner 0:65534", false},
    };
    Sandbox scratch;
    for (const Row& r : rows) {
        scratch.write(std::string("/d/") + r.name, "four", r.mode);
        ASSERT_EQ(::chmod(scratch.host(std::string("/d/") + r.name).c_str(), r.mode), 0);
        ASSERT_EQ(::chown(scratch.host(std::string("/d/") + r.name).c_str(), r.uid, r.gid), 0);
    }
    scratch.symlink("plain", "/d/link");
    std::map<std::string, std::string> t = sandbox::sweep::tree(scratch.host("/d"));
    const std::string four = "4:" + std::to_string(::crc32(0, reinterpret_cast<const Bytef*>("four"), 4));
    for (const Row& r : rows) {
        const std::string& d = t[r.name];
        EXPECT_EQ(sandbox::sweep::content_of(d), four) << r.name << ": " << d;
        EXPECT_EQ(d.substr(d.size() - std::strlen(r.digest)), r.digest) << r.name;
        EXPECT_EQ(sandbox::sweep::meta_words(d), r.words) << r.name;
        EXPECT_EQ(sandbox::sweep::made_by_update(d), r.made) << r.name;
    }
    EXPECT_EQ(sandbox::sweep::content_of(t["link"]), "link:plain") << t["link"];
    EXPECT_TRUE(sandbox::sweep::made_by_update(t["link"])) << t["link"];
}

// What no run may change, each named: a file of another volume, of the
// system partition outside /.kest, of /etc; a mode alone is a change too.
TEST(Untouched, NamesWhatChanged)
{
    namespace sw = sandbox::sweep;
    sw::Snapshot before;
    before.volumes = {{"/volume2", "volume"}, {"/volume2/cat.jpg", "4:1 100644 1026:100"}};
    before.system = {{"/usr", "dir 40755 0:0"}};
    before.etc = {{"/etc/kestinfo.conf", "10:2 100644 0:0"}, {"/etc.defaults/VERSION", "20:3 100644 0:0"}};
    struct Row {
        const char* name;
        std::function<void(sw::Snapshot&)> change;
        const char* failure;  // "" for none
        const char* reason;
    };
    const Row rows[] = {
        {"nothing", [](sw::Snapshot&) {}, "", ""},
        {"volume file deleted", [](sw::Snapshot& s) { s.volumes.erase("/volume2/cat.jpg"); }, "other-volume",
         "(- /volume2/cat.jpg)"},
        {"volume file changed", [](sw::Snapshot& s) { s.volumes["/volume2/cat.jpg"] = "4:9 100644 1026:100"; },
         "other-volume", "~ /volume2/cat.jpg (content)"},
        {"system file added", [](sw::Snapshot& s) { s.system["/usr/lib"] = "dir 40755 0:0"; }, "system-partition",
         "+ /usr/lib"},
        {"etc mode", [](sw::Snapshot& s) { s.etc["/etc/kestinfo.conf"] = "10:2 100666 0:0"; }, "etc",
         "~ /etc/kestinfo.conf (mode 0666, owner 0:0, was mode 0644, owner 0:0)"},
        {"etc.defaults changed", [](sw::Snapshot& s) { s.etc["/etc.defaults/VERSION"] = "21:4 100644 0:0"; }, "etc",
         "~ /etc.defaults/VERSION (content)"},
    };
    for (const Row& r : rows) {
        sw::Snapshot have = before;
        r.change(have);
        sw::Trespass t = sw::trespass(before, have);
        if (*r.failure == '\0') {
            EXPECT_FALSE(t) << r.name << ": " << t.reason;
            continue;
        }
        ASSERT_TRUE(t) << r.name;
        EXPECT_STREQ(t.failure, r.failure) << r.name;
        EXPECT_NE(t.reason.find(r.reason), std::string::npos) << r.name << ": " << t.reason;
    }
}

// A process a run leaves behind, orphaned, comes to this process, is named
// by pid and command name, and is ended.
TEST(LeftRunning, NamesAndEndsWhatARunLeaves)
{
    if (!sandbox::adopt_orphans()) {
        GTEST_SKIP() << "this system refuses a reaper of orphans (qemu user mode does)";
    }
    EXPECT_TRUE(sandbox::left_running().empty());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        pid_t daemon = ::fork();
        if (daemon == 0) {
            ::setsid();
            ::prctl(PR_SET_NAME, "kestsyncd");
            pid_t self = ::getpid();
            (void)::write(ready[1], &self, sizeof self);
            ::pause();
            ::_exit(0);
        }
        pid_t told = 0;
        (void)::read(ready[0], &told, sizeof told);
        (void)::write(ready[1], &told, sizeof told);
        ::_exit(0);
    }
    ::close(ready[1]);
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    pid_t daemon = 0;
    ASSERT_EQ(::read(ready[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    ::close(ready[0]);
    // Whatever the test finds, the daemon does not outlive it.
    std::unique_ptr<pid_t, void (*)(pid_t*)> guard(&daemon, [](pid_t* p) { ::kill(*p, SIGKILL); });
    std::vector<sandbox::Lingering> left = sandbox::left_running();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].pid, daemon);
    EXPECT_EQ(left[0].name, "kestsyncd");
    EXPECT_EQ(sandbox::left_running_reason(left), "the run left process " + std::to_string(left[0].pid) +
                                                 " (kestsyncd) running");
    sandbox::end_left_running();
    EXPECT_TRUE(sandbox::left_running().empty());
    EXPECT_NE(::kill(left[0].pid, 0), 0);
}

// A contained program that ends before it starts (here: its working
// directory is not there) ends its run like any other: the sandbox does not
// wait for the filter's descriptor it never sent. In a child: containment
// is for the rest of a process's life.
TEST(Containment, ProgramThatNeverStartsEndsItsRun)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sandbox::contain_programs();
        Sandbox sb;
        sandbox::RunOptions o;
        o.cwd = "/no/such/directory";
        o.timeout = std::chrono::seconds(20);
        sandbox::Result r = sb.run({"/bin/true"}, o);
        ::_exit(r.timedOut ? 1 : r.status == 126 ? 0 : 2);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 300 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the sandbox still waited 30 s after the program ended";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
