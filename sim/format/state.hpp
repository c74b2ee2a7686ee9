// Where the simulated appliance keeps the simulation's state, shared by
// every process of a run: the sandbox writes it, the preloaded libraries
// read and change it, the judge reads what they left. The medium (the chip,
// its partition table and erase size, the names the kernel gives the
// partitions) is the appliance's, and each library that acts on it reads it
// through this room's readers; every other file is one library's own,
// which no other library reads. The run's pid (/sim/victim) is the floor's
// (base/kill_run.hpp).
#pragma once

#include <string>

#pragma GCC visibility push(hidden)

namespace kestsim::state {

// The medium.
inline constexpr const char* kChip = "/sim/flash.img";      // the whole chip
inline constexpr const char* kTable = "/sim/mtd.tab";       // format/mtd_table.hpp
inline constexpr const char* kEraseSize = "/sim/erasesize";  // the erase block size, in decimal
// The name the kernel gives MTD device `n`, with a newline.
inline std::string mtd_name_path(int n)
{
    return "/sys/class/mtd/mtd" + std::to_string(n) + "/name";
}

// The front end's progress file: the record the run shows now.
inline constexpr const char* kProgress = "/tmp/update.progress";

// The flash simulation's own (sim/flash/).
inline constexpr const char* kFaults = "/sim/faults";  // format/faults.hpp
inline constexpr const char* kCounts = "/sim/count";   // a call counter per op and device ("erase.1", "fis.any")
inline constexpr const char* kFlashLock = "/sim/lock";
inline constexpr const char* kCalls = "/sim/calls.log";  // format/calls_log.hpp
// "1": the calls log also gets a line per write and per read by dd (the
// power-cut sweep counts them); written with the power-cut library's plan.
inline constexpr const char* kCallsWrites = "/sim/calls.writes";

// The power-cut library's own (sim/cut/).
inline constexpr const char* kCutDir = "/sim/cut";
inline constexpr const char* kCutPlan = "/sim/cut/plan";  // format/cut_plan.hpp
inline constexpr const char* kCutLog = "/sim/cut/log";    // format/cut_log.hpp
// In kill and fail mode, how often the chosen change was met.
inline constexpr const char* kCutCount = "/sim/cut/count";
inline constexpr const char* kCutLock = "/sim/cut/lock";
inline constexpr const char* kNproc = "/sim/cut/nproc";            // format/cut_plan.hpp
inline constexpr const char* kNprocSeen = "/sim/cut/nproc.seen";   // the record was shown
inline constexpr const char* kNprocFull = "/sim/cut/nproc.full";   // when the table ran full (monotonic ms)
inline constexpr const char* kHold = "/sim/cut/hold";              // format/cut_plan.hpp
inline constexpr const char* kHeld = "/sim/cut/held";              // the pid of the first process held

// The planted faults' own (sim/plant/): the fault's name.
inline constexpr const char* kPlant = "/sim/plant";
// How many upgrade runs found an unfinished record to resume, for the
// planted fault that shows only at the second.
inline constexpr const char* kPlantResumes = "/sim/plant.resumes";

}  // namespace kestsim::state

#pragma GCC visibility pop
