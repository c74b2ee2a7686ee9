// kest-rehearse as installed: `cmake --install` into a DESTDIR in the build
// tree, then the installed program, not the build tree's, rehearses a patch
// from a working directory of its own, with the parts it finds beside
// itself, and its report names its version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <json-c/json.h>

#include <filesystem>
#include <string>

#include "report/version.hpp"
#include "sandbox/rehearse_fixture.hpp"

#ifndef KEST_BUILD_DIR
#error "KEST_BUILD_DIR must name the build tree"
#endif
#ifndef KEST_CMAKE
#error "KEST_CMAKE must name cmake"
#endif
#ifndef KEST_VERSION
#error "KEST_VERSION must be the project's version"
#endif

namespace {

using namespace rehearsefx;

// An install of this tree under /usr in a DESTDIR of the build tree's,
// removed with it.
struct Installed {
    std::string destdir = std::string(KEST_BUILD_DIR) + "/install-test." + std::to_string(::getpid());
    std::string prefix = destdir + "/usr";
    Tool install;

    Installed()
    {
        fs::remove_all(destdir);
        Launch how;
        how.env = {{"DESTDIR", destdir}};
        install = run_program(KEST_CMAKE, {"--install", KEST_BUILD_DIR, "--prefix", "/usr", "--component", "rehearse"}, how);
    }
    ~Installed() { fs::remove_all(destdir); }
};

TEST(InstalledTool, RehearsesAPatchFromAnotherDirectory)
{
    Installed installed;
    ASSERT_EQ(installed.install.status, 0) << installed.install.err << installed.install.out;
    const std::string tool = installed.prefix + "/bin/kest-rehearse";
    Tool version = run_program(tool, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("kest-rehearse ") + KEST_VERSION + " (commit " + rehearse::kToolCommit + ")\n");

    // The patch and the reports named relative to a directory that is
    // neither the build tree nor the install.
    Sandbox scratch;
    sound_patch(scratch, "/ci/patch");
    Launch there;
    there.cwd = scratch.host("/ci");
    Tool t = run_program(tool, {"patch", "--allow-exit=23", "--json", "report.json"}, there);
    ASSERT_EQ(t.status, 0) << t.err << t.out;
    for (const std::string& p : report_problems(scratch.host("/ci/report.json"))) {
        ADD_FAILURE() << p;
    }
    json_object* report = json_tokener_parse(scratch.read("/ci/report.json").c_str());
    EXPECT_EQ(text(report, "tool"), "kest-rehearse");
    EXPECT_EQ(text(report, "tool_version"), KEST_VERSION);
    EXPECT_EQ(text(report, "tool_commit"), rehearse::kToolCommit);
    // The default description is the installed example, not the sources'.
    EXPECT_EQ(text(report, "appliance"), installed.prefix + "/share/kest-rehearse/appliances/mtd.appliance");
    json_object_put(report);

    // The planted faults' library is found among the installed parts too.
    Tool planted = run_program(tool, {"patch", "--allow-exit=23", "--plant", "flash-byte"}, there);
    EXPECT_EQ(planted.status, 1) << planted.err << planted.out;
    EXPECT_NE(planted.out.find("mtd1 (zImage) differs from the patch's image"), std::string::npos) << planted.out;
}

// An install whose parts were left out says which, before any case.
TEST(InstalledTool, MissingPartIsNamed)
{
    Installed installed;
    ASSERT_EQ(installed.install.status, 0) << installed.install.err;
    fs::remove(installed.prefix + "/lib/kest-rehearse/kest-cksum");
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    Tool t = run_program(installed.prefix + "/bin/kest-rehearse", {scratch.host("/patch")});
    EXPECT_EQ(t.status, 2);
    EXPECT_NE(t.err.find(installed.prefix + "/lib/kest-rehearse/kest-cksum is missing"), std::string::npos) << t.err;
}

}  // namespace
