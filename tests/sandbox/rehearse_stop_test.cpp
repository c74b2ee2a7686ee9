// A rehearsal stopped: by SIGINT or SIGTERM, to the tool or to its whole
// process group, while the clean run or the cases run, or killed outright;
// no loop device, mount or directory stays behind, and the reports say what
// ran.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sandbox/rehearse_fixture.hpp"

namespace {

using namespace rehearsefx;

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
// report marked interrupted, whose JUnit says the rehearsal did not finish,
// and ends with 130.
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
    EXPECT_NE(scratch.read("/report.xml").find("<error type=\"not-finished\""), std::string::npos);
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
    for (const std::string& l : left_behind_settled(scratch.host("/scratch"))) {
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

// A rehearsal killed outright (a CI's hard timeout) leaves reports a CI
// can read, of the cases that had ended, marked incomplete: its JUnit has
// an error that says so, and merge refuses its JSON and writes nothing. The
// next rehearsal takes down the scratch directory it left.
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
    std::string junit = scratch.read("/report.xml");
    EXPECT_NE(junit.find("<system-err>incomplete: "), std::string::npos);
    EXPECT_NE(junit.find("errors=\"1\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("message=\"the rehearsal did not finish: it had not ended when this report was written; "),
              std::string::npos)
        << junit;
    Tool merged = run_tool({"merge", scratch.host("/report.json"), "--json", scratch.host("/merged.json"), "--junit",
                            scratch.host("/merged.xml")});
    EXPECT_EQ(merged.status, 2) << merged.out;
    EXPECT_NE(merged.err.find(scratch.host("/report.json") + " is not complete: "), std::string::npos) << merged.err;
    EXPECT_FALSE(scratch.exists("/merged.json") || scratch.exists("/merged.xml"));
    Tool next = run_tool({scratch.host("/patch"), "--list-cases"}, Launch{0, scratch.host("/scratch"), {}});
    EXPECT_EQ(next.status, 0) << next.err;
    for (const std::string& l : left_behind_settled(scratch.host("/scratch"))) {
        ADD_FAILURE() << l;
    }
}

}  // namespace
