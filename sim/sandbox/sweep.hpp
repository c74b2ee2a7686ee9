// Runs of a patch on simulated appliances, judged by what they leave: the
// clean run against the patch itself; runs cut just before one of their
// file-system changes or flash requests (a power cut), each followed by a
// rerun of the same patch; and runs in which one flash request fails. A run
// must end with the appliance fully updated; or, where it fails, with the
// appliance as it was before the first run: the whole flash chip (every
// partition and the FIS directory), the eMMC boot files, the patch, the
// upgrade volume with kestb@ckup, and the recover patch, byte for byte,
// with their modes and owners. What no run may change at all, whatever its
// end (the other volumes, the system partition outside /.kest, the running
// root's /etc and /etc.defaults, and no process of the appliance left
// running), is judged in untouched.cpp. The power-cut tests and
// kest-rehearse share this one engine.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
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
// root) to its digest: its content (size and CRC "123:456", "dir" or
// "link:TARGET"), its mode in octal and its owner: "123:456 100644 0:0".
struct Snapshot {
    std::vector<std::string> partitionNames;  // /dev/mtdN names, in number order
    std::vector<std::string> partitions;      // size and CRC of each, as the table places them
    std::string fisDirectory;                 // the bytes of the FIS directory partition
    std::string geometry;                     // the kernel's partition table
    std::string outside;                      // size and CRC of the chip's bytes outside every partition
    std::map<std::string, std::string> emmc;        // the eMMC boot partition
    std::map<std::string, std::string> patch;       // the patch directory
    std::map<std::string, std::string> volume;      // the upgrade volume, without the patch and kestb@ckup
    std::map<std::string, std::string> bootBackup;  // kestb@ckup on the volume
    bool hasBootBackup = false;                     // whether kestb@ckup exists (empty or not)
    std::map<std::string, std::string> recover;     // /.kest on the system partition
    std::map<std::string, std::string> system;      // the system partition outside /.kest
    std::map<std::string, std::string> volumes;     // every other volume, as "/volume2/name"
    std::map<std::string, std::string> etc;         // the running root's /etc and /etc.defaults, as "/etc/name"
};

// A run of the updater the upgrade front end makes around the upgrade run
// (the full-volume check, the hooks).
struct Step {
    std::string label;              // "-p", "-k pre"...
    std::vector<std::string> args;  // after the updater's path
    // "" when the front end goes on after this result; else why it stops.
    std::function<std::string(Sandbox&, const Result&)> check;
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
    // What the front end runs before the upgrade (in every case, judged in
    // the clean run) and after it, once the appliance rebooted into the
    // new system (the clean run only).
    std::vector<Step> before;
    std::vector<Step> after;
    // Non-zero exit statuses of a run that did complete the update that
    // pass (see Verdict::CompletedWithExit).
    std::set<int> allowedExits;
    // The names a later boot or run trusts, for the durability rule; empty:
    // the patch, the volume, the system partition and the boot partition.
    std::vector<std::string> trusted;
};

Snapshot snapshot(Sandbox& sb, const Subject& subject);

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

// How a partition came out of a run, by name.
struct PartitionState {
    std::string name;
    int number = 0;  // N of /dev/mtdN
    // "image" (holds the patch's image, its FIS entry agrees), "unchanged"
    // (as before the run: bytes, place and FIS entry), "differs".
    std::string state;
    bool moved = false;
    bool resized = false;
};

// A run, or a case of runs, judged.
struct Outcome {
    Verdict verdict = Verdict::Failed;
    bool allowed = false;  // a CompletedWithExit whose status the subject allows
    int status = -1;       // the exit status of the last run
    std::string progress;  // its last progress record
    std::string message;   // its update message file
    // For Failed: a fixed identifier of what failed (see failure ids in
    // sweep.cpp and untouched.cpp) and why, in words.
    std::string failure;
    std::string reason;
    std::string detail;  // the system log of the runs
    // What the last run left: each flash partition, the names it added to
    // the upgrade volume, the names on the eMMC boot partition.
    std::vector<PartitionState> partitions;
    std::vector<std::string> staged;
    std::vector<std::string> emmc;

    // Whether a release may ship with this outcome.
    [[nodiscard]] bool passes() const;
};

// The clean run: the appliance before and after it, its logs, and the run
// judged against the patch itself (with the steps before and after it).
struct Reference {
    Snapshot before;
    Snapshot after;
    Outcome clean;
    std::string cutLog;
    std::string flashCalls;
    std::string updateLog;
    std::vector<std::string> progress;  // the records as the front end saw them
    std::vector<std::string> steps;     // "-p: exit 0"... of the steps run
};
Reference record(const Subject& subject);

// What comes after the cut.
struct Rerun {
    enum class Then {
        Clean,             // the rerun must finish the update
        FailingThenClean,  // a rerun made to fail (`fail`) must restore; a clean run then finishes
        AsItComes,         // the rerun either finishes or, failing, restores
    };
    Then then = Then::Clean;
    // Makes the failing rerun fail (FailingThenClean).
    std::function<void(Sandbox&)> fail;
    // Between the cut (the power already back) and the first rerun, with
    // whether the cut came after the update had finished: a reboot...
    std::function<void(Sandbox&, bool finished)> between;

    static Rerun clean() { return {}; }
    static Rerun failing(std::function<void(Sandbox&)> fail) { return {Then::FailingThenClean, std::move(fail), {}}; }
    static Rerun as_it_comes() { return {Then::AsItComes, {}, {}}; }
};

// A failing rerun's fault: every attempt at the flash request `op` on
// `device` fails (the update tries three times).
std::function<void(Sandbox&)> flash_failure(const std::string& op, const std::string& device);
// The device a recorded run wrote last ("" when it wrote none): a rerun
// failing there has touched every other partition first.
std::string last_written(const std::string& flashCalls);

// The cases of a power-cut sweep: every point followed by a clean rerun,
// and every other one (each, with `failingEach`) also by a failing rerun
// then a clean run.
struct CutCase {
    Point point;
    bool failing = false;
};
std::vector<CutCase> cut_cases(const std::vector<Point>& points, bool failingEach);

// The appliance restarts into the staged system: what a power cut takes
// goes (every file system mounted since `mounts`, from mountPoints, and the
// run's volatile files), and the boot-time configuration update makes the
// installed VERSION the patch's. For Rerun::between, and before the steps
// after a clean run.
void reboot_into_patch(Sandbox& sb, const Subject& subject, const std::vector<std::string>& mounts);

// Cuts the run at `point` in a fresh appliance, then runs the patch again.
Outcome cut(const Subject& subject, const Reference& ref, const Point& point, const Rerun& rerun);
// Runs the patch with the flash request `point` failing, and the two
// after it of the same kind (the update tries three times).
Outcome fault(const Subject& subject, const Reference& ref, const Point& point);

// The durability rule over a recorded log: every rename onto a name below
// one of `trusted` follows an fsync of the file (or directory) renamed,
// made after its last writing open, and its directory is synced before the
// next change that relies on it (a change of a trusted name elsewhere). One
// line per rename that breaks it, naming the file and the missing fsync.
std::vector<std::string> durability(const std::string& cutLog, const std::vector<std::string>& trusted,
                                    size_t* checked = nullptr);
// The names a subject's runs must make durable (Subject::trusted or its default).
std::vector<std::string> trusted_names(const Subject& subject);

// "a, b, c and d", the first `max` of `items` and how many more.
std::string join_list(const std::vector<std::string>& items, size_t max = 4);

// The non-empty lines of a text (a log, a list).
std::vector<std::string> lines_of(const std::string& text);

// The differences between two trees, one line each ("+ name", "- name",
// "~ name"), leaving out names for which `skip` says so; `same` compares
// the digests of a name (by default: equal).
std::vector<std::string> tree_diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& have,
                                   const std::function<bool(const std::string&)>& skip = {},
                                   const std::function<bool(const std::string& name, const std::string& want,
                                                            const std::string& have)>& same = {});

// Every entry below the host directory `root`, with its digest; `skip`
// names relative paths whose subtree is left out.
std::map<std::string, std::string> tree(const std::string& root, const std::set<std::string>& skip = {});
// The digest tree() gives the entry at host path `path` (itself, not below
// it): content, mode and owner; "?" when it cannot be read.
std::string entry_digest(const std::string& path);
// The content of a digest, without its mode and owner ("123:456", "dir").
std::string content_of(const std::string& digest);
// Its mode and owner in words: "mode 0644, owner 0:0".
std::string meta_words(const std::string& digest);
// Whether a digest is that of an entry the update makes: root's, and
// writable by root alone.
bool made_by_update(const std::string& digest);

}  // namespace sandbox::sweep
