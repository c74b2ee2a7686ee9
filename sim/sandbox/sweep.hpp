// The power-cut sweep: an upgrade run of a patch on a simulated appliance is
// recorded once; then, each time in a fresh appliance, the run is cut just
// before one of its file-system changes or flash requests, and the same
// patch is run again. The rerun must end with the appliance fully updated;
// or, where it fails itself, with the appliance as it was before the first
// run: boot medium (flash and eMMC boot files together), the patch's
// payload and the upgrade volume, with nothing staged.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace sandbox::sweep {

// One place to cut the run: the nth of a kind of change (op and key, see
// sim/cut/power_cut.cpp) or of a flash request (op "kill-write"... and the
// device number, "*" for any).
struct Point {
    bool flash = false;
    std::string op;
    std::string where;
    long nth = 1;
    long of = 1;  // how many of them the recorded run made
    [[nodiscard]] std::string label() const;
};

enum class Coverage {
    Distinct,  // every kind of change at least once: its first and its last
    Full,      // every single change and flash request
};

// The kill points of a recorded run, from the power-cut log and the flash
// requests. Progress records, which the run rewrites hundreds of times, are
// sampled in Distinct coverage.
std::vector<Point> points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage);

// What a run leaves that the sweep compares. Trees map a path (relative to
// their root) to its size and CRC, or "dir".
struct Snapshot {
    std::vector<std::string> partitionNames;  // /dev/mtdN names, in number order
    std::vector<std::string> partitions;      // their bytes, as the table places them
    std::string geometry;                     // the kernel's partition table
    std::map<std::string, std::string> emmc;      // the eMMC boot partition
    std::map<std::string, std::string> patch;     // the patch directory
    std::map<std::string, std::string> volume;    // the upgrade volume, without the patch and kestb@ckup
    std::map<std::string, std::string> bootBackup;  // kestb@ckup on the volume
    std::map<std::string, std::string> recover;   // /.kest on the system partition
};

// The appliance and patch the sweep works on.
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
    // Arms a fault that makes the next run fail after it began to change
    // the boot medium.
    std::function<void(Sandbox&)> failNext;
};

Snapshot snapshot(Sandbox& sb, const Subject& subject);

// The clean run: the states before and after it, and its kill points.
struct Reference {
    Snapshot before;
    Snapshot after;
    int status = -1;
    std::string progress;
    std::string cutLog;
    std::vector<Point> points;
};
Reference record(const Subject& subject, Coverage coverage);

enum class Verdict {
    Completed,   // the rerun finished the update
    Restored,    // the failing rerun left the appliance as before the first run
    NotReached,  // the clean run made fewer such changes this time: no cut
    Failed,
};

struct CaseResult {
    Point point;
    bool failingRerun = false;
    Verdict verdict = Verdict::Failed;
    std::string reason;  // why it failed
    std::string detail;  // the runs' system log, for a failed case
};

// Cuts the run at `point` in a fresh appliance, then runs the patch again;
// with `failingRerun` that rerun is made to fail, and a clean run follows.
CaseResult cut(const Subject& subject, const Reference& ref, const Point& point, bool failingRerun);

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
