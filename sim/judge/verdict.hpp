// The verdict on a run: what it left judged in order (how it ended, what
// no run may touch, what an installed update holds or what the appliance
// was, the durability rule), and the outcome as the reports give it.
#pragma once

#include <string>
#include <vector>

#include "judge/finding.hpp"
#include "judge/installed.hpp"
#include "judge/snapshot.hpp"
#include "judge/subject.hpp"

namespace sandbox::sweep {

enum class Verdict {
    Completed,          // the appliance is fully updated, exit 0
    CompletedWithExit,  // fully updated, but the run exited non-zero (it says it failed)
    Refused,            // the run failed before it changed anything
    Restored,           // the run failed and put the appliance back as before the first run
    NotReached,         // the run made fewer such changes this time: it was not cut
    Failed,
};
// What the table shows: "completed", "completed, exit 23", "refused before
// any change", "restored", "not reached", "FAILED".
std::string verdict_name(Verdict v, int status = 0);
// The fixed identifier of the report: "completed", "completed-exit",
// "refused", "restored", "not-reached", "failed".
const char* verdict_id(Verdict v);

// A run, or a case of runs, judged.
struct Outcome {
    Verdict verdict = Verdict::Failed;
    bool allowed = false;  // a CompletedWithExit whose status the subject allows
    int status = -1;       // the exit status of the last run
    std::string progress;  // its last progress record
    std::string message;   // its update message file
    // For Failed: a fixed identifier of what failed (see failure ids in
    // judge/finding.hpp and judge/untouched.cpp) and why, in words.
    std::string failure;
    std::string reason;
    std::string detail;  // the system log of the runs
    // What the last run left: each flash partition, the names it added to
    // the upgrade volume, the names on the eMMC boot partition.
    std::vector<PartitionState> partitions;
    std::vector<std::string> staged;
    std::vector<std::string> emmc;
    // The last run's power-cut log and flash requests, when a case keeps
    // them: the places a second cut of that run may take.
    std::string cutLog;
    std::string flashCalls;

    // Whether a release may ship with this outcome.
    [[nodiscard]] bool passes() const;
};

// What a run is judged against.
struct Against {
    const Snapshot& origin;     // the appliance with the patch before any run
    const Snapshot& want;       // what a failing run must leave: `origin`, or the finished update
    bool finished;              // `want` is the finished update
    const Snapshot* after;      // the appliance after the clean run, when known
    const Snapshot& untouched;  // what no run may change, as it was before this one
    bool clean = false;         // the clean run: what -a on its recover patch changed is judged too
};

// Judges one run; `recorded` when the power-cut log is the run's own.
// `left`, when given, gets the snapshot of what the run left.
Outcome judge(Sandbox& sb, const Subject& s, const Against& a, const std::string& updater, const Run& r,
              bool recorded, Snapshot* left = nullptr);

// `o` FAILED with what was found, the log of the run it was found in
// added to its detail.
Outcome failed(Outcome o, const Finding& f);

// Whether a progress record is a run's success (R:0 or S:0).
bool success_record(const std::string& progress);

}  // namespace sandbox::sweep
