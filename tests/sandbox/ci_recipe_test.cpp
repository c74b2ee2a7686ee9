// The README's CI recipe (scripts/ci-gate.sh) as a pipeline runs it: three
// shards at once, as on three runners, merged, the page drawn from the
// merged report and the JUnit beside it; the merged report holds the
// rehearsal's whole case list, in its order, each case passed. The list
// stands for the whole run: running it whole to compare would cost as much
// again.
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
    std::vector<std::string> listing = options;
    listing.push_back("--list-cases");
    Tool whole = run_tool(listing);
    ASSERT_EQ(whole.status, 0) << whole.err << whole.out;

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
    EXPECT_EQ(merged.verdict, "passed");
    EXPECT_TRUE(merged.complete);
    EXPECT_GT(merged.cases.size(), 3U);
    std::string list;
    size_t index = 0;
    for (const Case& c : merged.cases) {
        list += std::to_string(index++) + "\t" + c.label + "\n";
        EXPECT_NE(c.outcome, "failed") << c.label << ": " << c.reason;
    }
    EXPECT_EQ(list, whole.out);

    // A shard missing: the gate did not run whole, exit 2.
    scratch.remove("/gate/shard-2.json");
    Tool partial = run_program(std::string(KEST_SOURCE_DIR) + "/scripts/ci-gate.sh", {"merge"}, how);
    EXPECT_EQ(partial.status, 2) << partial.err << partial.out;
}

}  // namespace
