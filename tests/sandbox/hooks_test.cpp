// The hook tables and their runner: thresholds, hard and soft rows, the
// child each hook runs in.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"
#include "updater/hooks/updater_hook.h"

namespace {

using sandbox::Appliance;
using sandbox::Result;
using sandbox::Sandbox;

// Hooks append one name per line, so the content gives the order of the runs as well as their
// number. EmptyTable expects "" from reading it when no hook ran to create it.
constexpr const char* kRan = "/hooks.ran";

// Each hook leaves its name in the sandbox, so that the test sees which ran.
void mark(const char* name)
{
    // Append mode keeps the names left by earlier hooks, each of which had a process of its own.
    if (FILE* f = std::fopen(kRan, "a")) {
        std::fprintf(f, "%s\n", name);
        std::fclose(f);
    }
}

int okA()
{
    mark("okA");
    return 0;
}

int okB()
{
    mark("okB");
    return 0;
}

int v23722()
{
    mark("v23722");
    return 0;
}

int v25000()
{
    mark("v25000");
    return 0;
}

// An exit status keeps only the low eight bits, so -1 is seen as 255 by the runner and in the log.
int minusOne()
{
    mark("minusOne");
    return -1;
}

int three()
{
    mark("three");
    return 3;
}

// The mark is written and closed before the signal, so the name survives although the return is
// never reached. The expected status is 128 + 9 = 137.
int killed()
{
    mark("killed");
    ::raise(SIGKILL);
    return 0;
}

int chatty()
{
    std::puts("hook output on stdout");
    std::fputs("hook output on stderr\n", stderr);
    // Pushes the text out of the stdio buffers now. Otherwise a child that ended without flushing
    // would look silent even if its output were not redirected.
    std::fflush(nullptr);
    mark("chatty");
    return 0;
}

// A row runs while the installed build is not above its number: 23723 skips the first row, and
// 25000 still runs the second. A threshold of 0 runs under any build. The table is passed without
// a length, so the row with a null function must end it.
constexpr UPDTHookEntry kThresholds[] = {
    {23722, v23722, UPDT_HOOK_SOFT},
    {25000, v25000, UPDT_HOOK_HARD},
    {0, okA, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// The installed build as the VERSION file gives it; "" for no such key,
// nullptr for no file at all.
void installed(Sandbox& sb, const char* build)
{
    Appliance a;
    a.systemPartitionBytes = 0;
    a.volumeBytes = 0;
    a.apply(sb);
    if (build == nullptr) {
        sb.remove("/etc.defaults/VERSION");
    } else if (*build == '\0') {
        // The file exists but has no buildnumber line, which must act like a missing file: every
        // row runs.
        sb.keyValues("/etc.defaults/VERSION", {"majorversion=\"6\"", "minorversion=\"2\""});
    } else {
        sb.keyValues("/etc.defaults/VERSION", {"majorversion=\"6\"", std::string("buildnumber=\"") + build + "\""});
    }
}

struct ThresholdCase {
    const char* build;
    const char* ran;
};

TEST(HookTable, ThresholdsAndMissingBuild)
{
    const ThresholdCase cases[] = {
        {"23722", "v23722\nv25000\nokA\n"},
        {"23723", "v25000\nokA\n"},
        {"25000", "v25000\nokA\n"},
        {"25001", "okA\n"},
        {"", "v23722\nv25000\nokA\n"},
        {nullptr, "v23722\nv25000\nokA\n"},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.build == nullptr ? "no VERSION" : c.build);
        // A fresh sandbox for each case, since names appended by the case before would otherwise
        // still be in the file.
        Sandbox sb;
        installed(sb, c.build);
        Result r = sb.call([] { return UPDTRunHookTable(kThresholds, 1); });
        EXPECT_EQ(r.status, 0) << r.syslogText();
        EXPECT_EQ(sb.read(kRan), c.ran);
        bool known = c.build != nullptr && *c.build != '\0';
        EXPECT_EQ(r.logged("Failed to get buildnum from /etc.defaults/VERSION"), !known) << r.syslogText();
        // This is the first row, so its name can only stand at the very start; the next row's name
        // may follow it at offset 7, hence the looser search there.
        EXPECT_EQ(r.logged("execute hook action for version: 23722"), std::string(c.ran).find("v23722") == 0);
        EXPECT_EQ(r.logged("execute hook action for version: 25000"),
                  std::string(c.ran).find("v25000") != std::string::npos);
        // Unthresholded rows run without a line of their own.
        EXPECT_FALSE(r.logged("execute hook action for version: 0"));
    }
}

struct RunCase {
    const char* name;
    std::vector<UPDTHookEntry> table;
    // With 1, a failing hard row ends the table and its code becomes the result; with 0, failures
    // are only logged, later rows still run and the result is 0.
    int pre;
    int status;
    const char* ran;
    // Each of these must appear in the log; further lines are allowed.
    std::vector<const char*> logs;
};

TEST(HookTable, HardSoftAndPostRows)
{
    const RunCase cases[] = {
        {"HardMinusOneStops",
         {{0, okA, UPDT_HOOK_HARD}, {0, minusOne, UPDT_HOOK_HARD}, {0, okB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         1,
         255,
         "okA\nminusOne\n",
         {"failed to execute action: 0", "upgrade flow is interruptted by hard type pre-hook, err=255"}},
        {"ThresholdedHardStopsWithItsCode",
         {{25000, three, UPDT_HOOK_HARD}, {0, okB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         1,
         3,
         "three\n",
         {"failed to execute action: 25000", "upgrade flow is interruptted by hard type pre-hook, err=3"}},
        {"SoftFailureGoesOn",
         {{25000, three, UPDT_HOOK_SOFT}, {0, okB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         1,
         0,
         "three\nokB\n",
         {"failed to execute action: 25000"}},
        {"KilledHookIsAFailure",
         {{0, killed, UPDT_HOOK_HARD}, {0, okB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         1,
         128 + SIGKILL,
         "killed\n",
         {"hook killed by signal 9", "upgrade flow is interruptted by hard type pre-hook, err=137"}},
        {"PostFailureGoesOnAndSucceeds",
         {{25000, minusOne, UPDT_HOOK_HARD}, {0, three, UPDT_HOOK_HARD}, {0, okB, UPDT_HOOK_HARD}, {0, nullptr, 0}},
         0,
         0,
         "minusOne\nthree\nokB\n",
         {"post-hook of version 25000 failed, err=255", "post-hook of version 0 failed, err=3"}},
        {"EmptyTable", {{0, nullptr, 0}}, 1, 0, "", {}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sb;
        // Build 24000 is below 25000, so the rows with that threshold do run.
        installed(sb, "24000");
        const UPDTHookEntry* table = c.table.data();
        int pre = c.pre;
        Result r = sb.call([&] { return UPDTRunHookTable(table, pre); });
        EXPECT_EQ(r.status, c.status) << r.syslogText();
        EXPECT_EQ(sb.read(kRan), c.ran);
        for (const char* line : c.logs) {
            EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
        }
        if (c.status == 0) {
            // The spelling has to match the runner's own message, or this check could not fail.
            EXPECT_FALSE(r.logged("interruptted")) << r.syslogText();
        }
    }
}

TEST(HookTable, HookOutputGoesNowhere)
{
    Sandbox sb;
    installed(sb, "24000");
    // Static storage lets the lambda below use the table without capturing it.
    static constexpr UPDTHookEntry table[] = {{0, chatty, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    Result r = sb.call([] { return UPDTRunHookTable(table, 1); });
    EXPECT_EQ(r.status, 0);
    // Shows that the hook did run, so the empty outputs below mean discarded text and not a
    // skipped hook.
    EXPECT_EQ(sb.read(kRan), "chatty\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(HookTable, MissingRow)
{
    Sandbox sb;
    installed(sb, "24000");
    // A null row must be refused with a log line and -1, seen here as 255, instead of being
    // dereferenced.
    Result r = sb.call([] { return UPDTRunHook(nullptr, 0); });
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.logged("bad parameter"));
}

// The real tables, through the command line.
TEST(HookRun, PostHooksSucceed)
{
    Sandbox sb;
    installed(sb, "24000");
    sb.installUpdater("/upd");
    Result r = sb.run({"/upd/updater", "-k", "post"});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    // The status alone proves little, because a post run gives 0 even when a hook fails; the log
    // is what would show it.
    EXPECT_FALSE(r.logged("failed")) << r.syslogText();
}

}  // namespace
