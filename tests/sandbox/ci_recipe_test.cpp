// The README's CI recipe (scripts/ci-gate.sh) as a pipeline runs it: three
// shards at once, as on three runners, merged, the page drawn from the
// merged report and the JUnit beside it; the merged report is the
// rehearsal run whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sandbox/rehearse_fixture.hpp"

#ifndef KEST_SOURCE_DIR
#error "KEST_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace rehearsefx;

TEST(CiRecipe, ThreeShardsMergedEqualTheWholeRun)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    const std::vector<std::string> options = {scratch.host("/patch"), "--faults", "--allow-exit=23"};
    std::vector<std::string> whole = options;
    whole.insert(whole.end(), {"--json", scratch.host("/whole.json")});
    Tool w = run_tool(whole);
    ASSERT_EQ(w.status, 0) << w.err << w.out;

    const std::string& theirs = sandbox::appliance_build().rehearse;
    Launch how;
    how.env = {{"KEST_REHEARSE", theirs.empty() ? KEST_REHEARSE_BINARY : theirs},
               {"KEST_GATE_DIR", scratch.host("/gate")}};
    std::vector<std::string> args = {"local", "3"};
    args.insert(args.end(), options.begin(), options.end());
    Tool gate = run_program(std::string(KEST_SOURCE_DIR) + "/scripts/ci-gate.sh", args, how);
    ASSERT_EQ(gate.status, 0) << gate.err << gate.out;
    for (const char* k : {"1", "2", "3"}) {
        EXPECT_TRUE(scratch.exists(std::string("/gate/shard-") + k + ".json")) << k;
    }
    EXPECT_TRUE(scratch.exists("/gate/report.html"));
    for (const std::string& p : report_problems(scratch.host("/gate/report.json"), scratch.host("/gate/report.xml"))) {
        ADD_FAILURE() << p;
    }
    Report merged = report_of(scratch.read("/gate/report.json"));
    Report all = report_of(scratch.read("/whole.json"));
    EXPECT_EQ(merged.verdict, "passed");
    EXPECT_TRUE(merged.complete);
    ASSERT_EQ(merged.cases.size(), all.cases.size());
    EXPECT_GT(all.cases.size(), 3U);
    for (size_t i = 0; i < all.cases.size(); ++i) {
        EXPECT_EQ(merged.cases[i].label, all.cases[i].label) << i;
        EXPECT_EQ(merged.cases[i].kind, all.cases[i].kind) << i;
        EXPECT_EQ(merged.cases[i].rerun, all.cases[i].rerun) << i;
        EXPECT_EQ(merged.cases[i].outcome, all.cases[i].outcome) << all.cases[i].label;
    }

    // A shard missing: the gate did not run whole, exit 2.
    scratch.remove("/gate/shard-2.json");
    Tool partial = run_program(std::string(KEST_SOURCE_DIR) + "/scripts/ci-gate.sh", {"merge"}, how);
    EXPECT_EQ(partial.status, 2) << partial.err << partial.out;
}

}  // namespace
