// Runs of a patch on simulated appliances, judged by what they leave: the
// clean run against the patch itself; runs cut just before one of their
// file-system changes or flash requests (a power cut), each followed by a
// rerun of the same patch; and runs in which one flash request fails. A run
// must end with the appliance fully updated; or, where it fails, with the
// appliance as it was before the first run: boot medium (flash and eMMC
// boot files together), the patch's payload and the upgrade volume, with
// nothing staged. The power-cut tests and kest-rehearse share this.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace sandbox::sweep {

// One place in a run: the nth of a kind of change (op and key, see
// sim/cut/power_cut.cpp), or of a flash request (the simulation's fault
// name, "kill-write"... or "write"..., and the device number, "*" for any).
struct Point {
    bool flash = false;
    std::string op;
    std::string where;
    long nth = 1;
    long of = 1;  // how many of them the recorded run made
    [[nodiscard]] std::string label() const;
};

enum class Coverage {
    Distinct,  // every kind at least once: its first and its last, a few between when many
    Full,      // every single one
};

// The places to cut a recorded run, from its power-cut log and its flash
// requests.
std::vector<Point> kill_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage);
// The flash requests of a recorded run, each to fail in turn.
std::vector<Point> fault_points(const std::string& flashCalls, Coverage coverage);

// What a run leaves that is judged. Trees map a path (relative to their
// root) to its size and CRC, or "dir".
struct Snapshot {
    std::vector<std::string> partitionNames;  // /dev/mtdN names, in number order
    std::vector<std::string> partitions;      // size and CRC of each, as the table places them
    std::string fisDirectory;                 // the bytes of the FIS directory partition
    std::string geometry;                     // the kernel's partition table
    std::map<std::string, std::string> emmc;        // the eMMC boot partition
    std::map<std::string, std::string> patch;       // the patch directory
    std::map<std::string, std::string> volume;      // the upgrade volume, without the patch and kestb@ckup
    std::map<std::string, std::string> bootBackup;  // kestb@ckup on the volume
    std::map<std::string, std::string> recover;     // /.kest on the system partition
};

// The appliance and patch.
struct Subject {
    std::string name;
    // Makes the appliance with the patch in a fresh sandbox (powerCuts()
    // already called); returns the updater's path.
    std::function<std::string(Sandbox&)> build;
    std::vector<std::string> args;  // after the updater's path
    std::string patchDir = "/volume1/upd@te";
    std::string volume = "/volume1";
    std::string systemDevice = "/dev/md0";
    std::string emmcDevice;  // "" without an eMMC boot partition
    std::chrono::milliseconds timeout{120000};
};

Snapshot snapshot(Sandbox& sb, const Subject& subject);

enum class Verdict {
    Completed,   // the appliance is fully updated
    Refused,     // the run failed before it changed anything
    Restored,    // the run failed and put the appliance back as before the first run
    NotReached,  // the run made fewer such changes this time: it was not cut
    Failed,
};
const char* verdict_name(Verdict v);

// A run, or a case of runs, judged.
struct Outcome {
    Verdict verdict = Verdict::Failed;
    int status = -1;       // the exit status of the last run
    std::string progress;  // its last progress record
    std::string message;   // its update message file
    std::string reason;    // for Failed: why
    std::string detail;    // the system log of the runs, for a failed case
};

// The clean run: the appliance before and after it, its logs, and the run
// judged against the patch itself.
struct Reference {
    Snapshot before;
    Snapshot after;
    Outcome clean;
    std::string cutLog;
    std::string flashCalls;
    std::string updateLog;
    std::vector<std::string> progress;  // the records as the front end saw them
};
Reference record(const Subject& subject);

enum class Rerun {
    Clean,             // the rerun must finish the update
    FailingThenClean,  // a rerun made to fail (`failNext`) must restore; a clean run then finishes
    AsItComes,         // the rerun either finishes or, failing, restores
};

// Cuts the run at `point` in a fresh appliance, then runs the patch again.
Outcome cut(const Subject& subject, const Reference& ref, const Point& point, Rerun rerun,
            const std::function<void(Sandbox&)>& failNext = {});
// Runs the patch with the flash request `point` failing, and the two
// after it of the same kind (the update tries three times).
Outcome fault(const Subject& subject, const Reference& ref, const Point& point);

// The durability rule over a recorded log: every rename onto a name below
// one of `trusted` follows an fsync of the file (or directory) renamed,
// made after its last writing open, and is followed by an fsync of the
// directory it lands in. One line per rename that breaks it.
std::vector<std::string> durability(const std::string& cutLog, const std::vector<std::string>& trusted,
                                    size_t* checked = nullptr);

// The differences between two trees, one line each ("+ name", "- name",
// "~ name"), leaving out names for which `skip` says so.
std::vector<std::string> tree_diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& have,
                                   const std::function<bool(const std::string&)>& skip = {});

}  // namespace sandbox::sweep
