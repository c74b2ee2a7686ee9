// What the judge found wrong, as the reports name it, and the run it was
// found in.
#pragma once

#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace sandbox::sweep {

// What failed, as the report names it (Outcome::failure); what no run may
// change has its own (untouched.cpp).
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kSignal = "signal";
inline constexpr const char* kNotCut = "not-cut";
inline constexpr const char* kExitStatus = "exit-status";
inline constexpr const char* kFlash = "flash";
inline constexpr const char* kFis = "fis";
inline constexpr const char* kEmmc = "emmc";
inline constexpr const char* kStaged = "staged";
inline constexpr const char* kVolume = "volume";
inline constexpr const char* kBackup = "backup";
inline constexpr const char* kPatch = "patch";
inline constexpr const char* kRecover = "recover";
inline constexpr const char* kDurability = "durability";
inline constexpr const char* kNotCompleted = "not-completed";
inline constexpr const char* kFailingRerunFinished = "failing-rerun-finished";
inline constexpr const char* kStep = "step";
inline constexpr const char* kLeftRunning = "left-running";
inline constexpr const char* kLeftMounted = "left-mounted";

// One thing found wrong: what failed and why.
struct Finding {
    const char* failure = nullptr;
    std::string reason;
    // The system log of the run it was found in, when that is not the run
    // judged (-a on the recover patch), for the report's log lines.
    std::string log;
    explicit operator bool() const { return failure != nullptr; }
};

// A run, with what it left running and what it left mounted (both ended
// since, before anything is looked at: a process left behind could change
// what is judged meanwhile, and a mount hides what lies beneath it).
struct Run : Result {
    std::string lingering;  // "" when nothing, else why the run fails
    std::string mounted;    // "" when nothing, else why the run fails
};

// Runs `argv` in `sb`, then ends what the run left running and unmounts
// what it left mounted, each named in the Run.
Run run_ended(Sandbox& sb, const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace sandbox::sweep
