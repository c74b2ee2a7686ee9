#include "judge/verdict.hpp"

#include <fnmatch.h>

#include <iterator>

#include <klib/cksum.h>

#include "format/calls_log.hpp"
#include "format/cut_log.hpp"
#include "judge/compare.hpp"
#include "judge/durability.hpp"
#include "judge/untouched.hpp"

namespace sandbox::sweep {

using kestsim::join_list;

namespace {

struct VerdictWords {
    Verdict verdict;
    const char* id;
    const char* name;
};

constexpr VerdictWords kVerdictWords[] = {
    {Verdict::Completed, "completed", "completed"},
    {Verdict::CompletedWithExit, "completed-exit", "completed, exit "},
    {Verdict::Refused, "refused", "refused before any change"},
    {Verdict::Restored, "restored", "restored"},
    {Verdict::NotReached, "not-reached", "not reached"},
    {Verdict::Failed, "failed", "FAILED"},
};

const VerdictWords& words_of(Verdict v)
{
    for (const VerdictWords& w : kVerdictWords) {
        if (w.verdict == v) {
            return w;
        }
    }
    return kVerdictWords[std::size(kVerdictWords) - 1];
}

// Whether the run changed anything that outlives it: a flash request that
// writes, or a change below the patch, the volume, the boot partition or
// the system partition.
bool changed(Sandbox& sb, const Subject& s)
{
    for (const kestsim::FlashRequest& r : kestsim::flash_requests(sb.flashCalls())) {
        if (r.op == "erase" || r.op == "write" || r.op == "geometry" || r.op == "fis") {
            return true;
        }
    }
    std::vector<std::string> patterns = trusted_names(s);
    for (const kestsim::Change& c : kestsim::parse_changes(sb.cutLog())) {
        bool writes = c.op != "fsync" && c.op != "sync" && c.op != "mount" && c.op != "umount";
        for (const std::string& p : patterns) {
            if (writes && ::fnmatch(p.c_str(), c.path.c_str(), 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::string verdict_name(Verdict v, int status)
{
    std::string name = words_of(v).name;
    return v == Verdict::CompletedWithExit ? name + std::to_string(status) : name;
}

const char* verdict_id(Verdict v)
{
    return words_of(v).id;
}

bool Outcome::passes() const
{
    return verdict == Verdict::Completed || verdict == Verdict::Refused || verdict == Verdict::Restored ||
           verdict == Verdict::NotReached || (verdict == Verdict::CompletedWithExit && allowed);
}

bool success_record(const std::string& progress)
{
    return progress.rfind("R:0:", 0) == 0 || progress.rfind("S:0:", 0) == 0;
}

Outcome failed(Outcome o, const Finding& f)
{
    o.verdict = Verdict::Failed;
    o.failure = f.failure;
    o.reason = f.reason;
    o.detail += f.log;
    return o;
}

Outcome judge(Sandbox& sb, const Subject& s, const Against& a, const std::string& updater, const Run& r,
              bool recorded, Snapshot* left)
{
    Outcome o;
    o.status = r.status;
    o.progress = r.progress;
    o.message = r.message;
    if (r.timedOut) {
        return failed(o, {kTimeout, "the run did not end within " + std::to_string(s.timeout.count() / 1000) + " s"});
    }
    if (r.status < 0) {
        return failed(o, {kSignal, "the run died by signal " + std::to_string(-r.status)});
    }
    if (!r.lingering.empty()) {
        return failed(o, {kLeftRunning, r.lingering});
    }
    bool madeChanges = changed(sb, s);
    Snapshot mine;
    Snapshot& have = left != nullptr ? *left : mine;
    have = snapshot(sb, s);
    Trespass t = trespass(a.untouched, have);
    if (!r.mounted.empty()) {
        // The mounts are gone: what they hid is read, and named too.
        return failed(o, {kLeftMounted, r.mounted + (t ? "; beneath: " + t.reason : "")});
    }
    if (t) {
        return failed(o, {t.failure, t.reason});
    }
    for (const auto& [rel, d] : have.volume) {
        if (rel.find('/') == std::string::npos && a.origin.volume.count(rel) == 0) {
            o.staged.push_back(rel);
        }
    }
    if (have.hasBootBackup && !a.origin.hasBootBackup) {
        o.staged.push_back("kestb@ckup");
    }
    for (const auto& [rel, d] : have.emmc) {
        if (rel.find('/') == std::string::npos) {
            o.emmc.push_back(rel);
        }
    }
    Finding notApplied = applied(sb, s, a.origin, have, updater, o.partitions, a.clean);
    if (!notApplied && a.after != nullptr) {
        auto sums = [](const std::string& rel) { return base_name(rel) == KLIB_CKSUM_LIST; };
        if (auto v = tree_diff(a.after->volume, have.volume, sums); !v.empty()) {
            notApplied = {kVolume, "the upgrade volume (" + join_list(v) + ") differs from a clean run's"};
        } else if (auto b = tree_diff(a.after->bootBackup, have.bootBackup, sums); !b.empty()) {
            notApplied = {kBackup, "kestb@ckup (" + join_list(b) + ") differs from a clean run's"};
        }
    }
    bool success = success_record(r.progress);
    Finding durable;
    if (recorded) {
        if (auto broken = durability(sb.cutLog(), trusted_names(s)); !broken.empty()) {
            durable = {kDurability, "what the run renames is not durable: " + join_list(broken, 2)};
        }
    }
    if (r.status == 0) {
        if (!success) {
            return failed(o, {kExitStatus, "exit 0 but the last progress record is [" + r.progress + "]"});
        }
        if (notApplied) {
            return failed(o, {notApplied.failure, "exit 0 but " + notApplied.reason});
        }
        if (durable) {
            return failed(o, durable);
        }
        o.verdict = Verdict::Completed;
        return o;
    }
    if (success) {
        return failed(o, {kExitStatus, "exit " + std::to_string(r.status) + " but the last progress record is [" +
                                           r.progress + "], a success"});
    }
    // A failure reported after the update was done (a driver buffer that
    // could not be given back) leaves it done, and says it failed.
    if (!notApplied && madeChanges) {
        if (durable) {
            return failed(o, durable);
        }
        o.verdict = Verdict::CompletedWithExit;
        o.allowed = s.allowedExits.count(r.status) != 0;
        return o;
    }
    if (Finding differs = same_as(a.want, have, a.finished)) {
        differs.reason = (madeChanges ? "rolled back, but " : "refused, but ") + differs.reason + " from " +
                         (a.finished ? "the finished update" : "before the run");
        return failed(o, differs);
    }
    if (durable) {
        return failed(o, durable);
    }
    o.verdict = madeChanges ? Verdict::Restored : Verdict::Refused;
    return o;
}

}  // namespace sandbox::sweep
