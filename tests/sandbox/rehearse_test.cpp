// kest-rehearse on patches built here: what it says of a patch that cannot
// apply, of an updater that lies, and of bad input. (The README's demo
// rehearses a sound patch, with faults and power cuts.)
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

#ifndef KEST_REHEARSE_BINARY
#error "KEST_REHEARSE_BINARY must name kest-rehearse"
#endif

namespace {

using sandbox::Sandbox;

struct Tool {
    int status = -1;
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

Tool run_tool(const std::vector<std::string>& args, uid_t uid = 0)
{
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        std::vector<char*> argv = {const_cast<char*>("kest-rehearse")};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(KEST_REHEARSE_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Tool t;
    t.err = drain(err[0]);  // the tool writes little to stderr: no deadlock on stdout
    t.out = drain(out[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return t;
}

// The clean case of a JSON report: its outcome, exit status and reason.
struct CleanCase {
    std::string outcome;
    int exit = -1;
    std::string reason;
};

CleanCase clean_case(const std::string& jsonText)
{
    CleanCase c;
    json_object* root = json_tokener_parse(jsonText.c_str());
    json_object* cases = nullptr;
    if (root == nullptr || !json_object_object_get_ex(root, "cases", &cases) || json_object_array_length(cases) == 0) {
        json_object_put(root);
        return c;
    }
    json_object* first = json_object_array_get_idx(cases, 0);
    json_object* v = nullptr;
    if (json_object_object_get_ex(first, "outcome", &v)) {
        c.outcome = json_object_get_string(v);
    }
    if (json_object_object_get_ex(first, "exit", &v)) {
        c.exit = json_object_get_int(v);
    }
    if (json_object_object_get_ex(first, "reason", &v)) {
        c.reason = json_object_get_string(v);
    }
    json_object_put(root);
    return c;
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

// Updaters that say they succeeded and did not do the work.
constexpr const char* kSaysSuccess = "#!/bin/sh\nprintf 'R:0:      ' > /tmp/update.progress\nexit 0\n";
constexpr const char* kWritesWrongImage =
    "#!/bin/sh\ncd \"$(dirname \"$0\")\" || exit 1\n"
    "/bin/dd if=rd.bin of=/dev/mtd1 bs=16384 2>/dev/null\n"
    "printf 'R:0:      ' > /tmp/update.progress\nexit 0\n";

struct Verdict {
    const char* name;
    const char* appliance;  // "" for the default
    const char* updater;    // "" for the patch's own
    bool damageZImage;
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
    {"ZImageOffItsChecksumLine", "", "", true, 0, "refused before any change", 19, ""},
    {"ResizePlanCannotFit", kNoRoom, "", false, 0, "refused before any change", 19, ""},
    {"UpdaterThatOnlySaysSuccess", "", kSaysSuccess, false, 1, "FAILED", 0,
     "exit 0 but mtd0 (RedBoot), mtd1 (zImage)"},
    {"UpdaterThatWritesAWrongImage", "", kWritesWrongImage, false, 1, "FAILED", 0, "mtd1 (zImage)"},
};

class Rehearsal : public ::testing::TestWithParam<Verdict> {};

TEST_P(Rehearsal, CleanCase)
{
    const Verdict& v = GetParam();
    Sandbox scratch;
    sandbox::Patch patch;
    patch.noFlash = false;
    patch.rootBytes = 256 * 1024;
    patch.listPayload = true;
    patch.files = sandbox::boot_images();
    patch.build(scratch, "/patch");
    if (v.damageZImage) {
        std::string z = scratch.read("/patch/zImage");
        z.back() = static_cast<char>(z.back() ^ 1);
        scratch.write("/patch/zImage", z);
    }
    std::vector<std::string> args = {scratch.host("/patch"), "--json", scratch.host("/report.json")};
    if (*v.appliance != '\0') {
        scratch.write("/appliance", v.appliance);
        args.insert(args.end(), {"--appliance", scratch.host("/appliance")});
    }
    if (*v.updater != '\0') {
        scratch.write("/liar", v.updater, 0755);
        args.insert(args.end(), {"--updater", scratch.host("/liar")});
    }
    Tool t = run_tool(args);
    EXPECT_EQ(t.status, v.toolStatus) << t.err << t.out;
    CleanCase c = clean_case(scratch.read("/report.json"));
    EXPECT_EQ(c.outcome, v.outcome) << t.out;
    EXPECT_EQ(c.exit, v.exit) << t.out;
    EXPECT_NE(c.reason.find(v.reason), std::string::npos) << c.reason;
}

INSTANTIATE_TEST_SUITE_P(Patches, Rehearsal, ::testing::ValuesIn(kVerdicts),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadInput {
    const char* name;
    const char* appliance;  // "" for the default
    bool withVersion;
    const char* says;
    uid_t uid = 0;
};

[[maybe_unused]] void PrintTo(const BadInput& b, std::ostream* os)
{
    *os << b.name;
}

const BadInput kBadInput[] = {
    {"PatchWithoutVersion", "", false, "has no VERSION: it is not a patch directory"},
    {"MalformedLine", "model kestrel\nerase-size sixty-four\n", true, "appliance:2: \"sixty-four\" is not an erase size"},
    {"UnknownKey", "partition a base=0 size=64K\ncolour blue\n", true, "appliance:2: cannot read \"colour\""},
    {"OverlappingPartitions", "partition a base=0 size=128K\npartition b base=64K size=64K\n", true,
     "appliance:2: partitions \"a\" (line 1) and \"b\" overlap"},
    {"UnreadableDescription", nullptr, true, "missing.appliance: No such file or directory"},
    {"NotRoot", "", true, "needs root: each case builds a simulated appliance with mounts and loop devices", 65534},
};

class RehearsalInput : public ::testing::TestWithParam<BadInput> {};

// Bad input is named and ends with 2; nothing is built.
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
        scratch.write("/appliance", b.appliance);
        args.insert(args.end(), {"--appliance", scratch.host("/appliance")});
    }
    Tool t = run_tool(args, b.uid);
    EXPECT_EQ(t.status, 2) << t.err << t.out;
    EXPECT_NE(t.err.find(b.says), std::string::npos) << t.err;
    EXPECT_TRUE(t.out.empty()) << t.out;
}

INSTANTIATE_TEST_SUITE_P(Input, RehearsalInput, ::testing::ValuesIn(kBadInput),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
