#include "cases/runs.hpp"

#include <map>
#include <memory>
#include <optional>

#include "base/text.hpp"
#include "contain/processes.hpp"
#include "format/state.hpp"
#include "judge/digest.hpp"
#include "judge/untouched.hpp"

namespace state = kestsim::state;

namespace sandbox::sweep {

namespace {

std::vector<std::string> run_argv(const std::string& updater, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Whether the run's record says an update is unfinished: its mark, where
// the run keeps it.
bool unfinished_mark(Sandbox& sb, const Subject& s)
{
    return sb.exists(s.volume + "/kestb@ckup/unfinished");
}

// A run of the patch, recorded, with the progress records the front end
// sees.
Run run_recorded(Sandbox& sb, const Subject& s, const std::string& updater,
                 std::vector<std::string>* progress = nullptr)
{
    sb.cutRecord();
    RunOptions opts;
    opts.timeout = s.timeout;
    if (progress != nullptr) {
        opts.onProgress = [progress](const std::string& p) { progress->push_back(p); };
    }
    Run r = run_ended(sb, run_argv(updater, s.args), opts);
    sb.cutOff();
    return r;
}

Sandbox& fresh(std::unique_ptr<Sandbox>& holder)
{
    adopt_orphans();
    holder = std::make_unique<Sandbox>();
    holder->powerCuts();
    return *holder;
}

// Runs the front end's steps; a step the front end would not go on after,
// or one of the clean run's (those it records) that changed what it may not.
Finding run_steps(Sandbox& sb, const Subject& s, const std::vector<Step>& steps, const std::string& updater,
                  std::vector<std::string>* record, std::string& log)
{
    std::optional<Snapshot> was;
    for (const Step& step : steps) {
        if (record != nullptr && !was) {
            was = snapshot(sb, s);
        }
        RunOptions opts;
        opts.timeout = s.timeout;
        Run r = run_ended(sb, run_argv(updater, step.args), opts);
        log += "--- " + step.label + "\n" + r.syslogText();
        if (record != nullptr) {
            record->push_back(step.label + ": exit " + std::to_string(r.status));
        }
        if (!r.lingering.empty()) {
            return {kLeftRunning, step.label + ": " + r.lingering};
        }
        if (!r.mounted.empty()) {
            return {kLeftMounted, step.label + ": " + r.mounted};
        }
        if (record != nullptr) {
            Snapshot now = snapshot(sb, s);
            if (Finding f = judge_step(*was, now)) {
                return {f.failure, step.label + ": " + f.reason};
            }
            was = std::move(now);
        }
        std::string why = step.check ? step.check(sb, r) : (r.status == 0 ? "" : "exit " + std::to_string(r.status));
        if (!why.empty()) {
            return {kStep, step.label + ": " + why};
        }
    }
    return {};
}

// key="value" lines of a VERSION file.
std::map<std::string, std::string> version_keys(const std::string& text)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : kestsim::lines_of(text)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

// Whether the appliance's installed system is the patch's: every key of
// its VERSION that the patch's has is the patch's (a boot into the patch
// installed it).
bool runs_the_patch(Sandbox& sb, const Subject& s)
{
    std::map<std::string, std::string> patch = version_keys(sb.read(s.patchDir + "/VERSION"));
    for (const auto& [key, value] : version_keys(sb.read("/etc.defaults/VERSION"))) {
        if (auto it = patch.find(key); it != patch.end() && it->second != value) {
            return false;
        }
    }
    return true;
}

}  // namespace

void reboot_into_patch(Sandbox& sb, const Subject& s, const std::vector<std::string>& mounts)
{
    sb.powerCut(mounts);
    std::map<std::string, std::string> installed = version_keys(sb.read("/etc.defaults/VERSION"));
    std::map<std::string, std::string> patch = version_keys(sb.read(s.patchDir + "/VERSION"));
    std::string text;
    for (auto& [key, value] : installed) {
        if (auto it = patch.find(key); it != patch.end()) {
            value = it->second;
        }
        text += key + "=" + value + "\n";
    }
    sb.write("/etc.defaults/VERSION", text);
}

Reference record(const Subject& s)
{
    Reference ref;
    std::unique_ptr<Sandbox> holder;
    Sandbox& sb = fresh(holder);
    std::string updater = s.build(sb);
    std::string log;
    Finding step = run_steps(sb, s, s.before, updater, &ref.steps, log);
    ref.before = snapshot(sb, s);
    if (step) {
        ref.clean = failed(ref.clean, step);
        ref.clean.detail = log;
        return ref;
    }
    std::vector<std::string> mounts = sb.mountPoints();
    Run r = run_recorded(sb, s, updater, &ref.progress);
    log += r.syslogText();
    ref.cutLog = sb.cutLog();
    ref.flashCalls = sb.flashCalls();
    ref.updateLog = r.updateLog;
    ref.clean = judge(sb, s, {ref.before, ref.before, false, nullptr, ref.before, true}, updater, r, true, &ref.after);
    if (ref.clean.passes() && ref.clean.verdict != Verdict::Refused && ref.clean.verdict != Verdict::Restored &&
        !s.after.empty()) {
        reboot_into_patch(sb, s, mounts);
        std::vector<std::string> after;
        if (Finding f = run_steps(sb, s, s.after, updater, &after, log)) {
            ref.clean = failed(ref.clean, {f.failure, f.reason + " after the reboot into the new system"});
        }
        for (const std::string& line : after) {
            ref.steps.push_back(line + " (after the reboot)");
        }
    }
    ref.clean.detail = log + ref.clean.detail;
    return ref;
}

namespace {

// A run cut at a point: the power goes just before it.
struct CutRun {
    Result result;
    bool killed = false;
    // Cut after the run had retired its record (just before it reports
    // success, or after): the update is done, and a rerun starts from the
    // finished update.
    bool finished = false;
};

// Runs the patch cut at `point`, then takes what the power takes.
CutRun run_cut(Sandbox& sb, const Subject& s, const std::string& updater, const Point& point)
{
    if (point.flash) {
        sb.flashFault(point.op, point.where, static_cast<int>(point.nth));
    } else {
        sb.cutAt(point.op, point.nth, point.where);
    }
    std::vector<std::string> mounts = sb.mountPoints();
    RunOptions opts;
    opts.timeout = s.timeout;
    CutRun c;
    c.result = sb.run(run_argv(updater, s.args), opts);
    // The cut takes every process of the appliance, whatever it left.
    end_left_running();
    sb.cutOff();
    if (sb.exists(state::kFaults)) {
        sb.clearFlashFaults();
    }
    c.killed = c.result.status == -9;
    if (c.killed) {
        c.finished = (success_record(c.result.progress) || c.result.progress.rfind("C:100:", 0) == 0) &&
                     !unfinished_mark(sb, s);
        sb.powerCut(mounts);
    }
    return c;
}

// A run that was to be cut and ended instead: not reached when it
// completed (it made fewer such changes this time), FAILED otherwise.
Outcome not_cut(const Result& r, const std::string& what, std::string log)
{
    Outcome o;
    o.status = r.status;
    o.progress = r.progress;
    o.message = r.message;
    if (r.status == 0) {
        o.verdict = Verdict::NotReached;
    } else {
        o = failed(o, {kNotCut, what + " was not cut: it ended with " + std::to_string(r.status)});
    }
    o.detail = std::move(log);
    return o;
}

// After the last cut (the power back): what `rerun` says comes next, judged.
Outcome after_cut(Sandbox& sb, const Subject& cutSubject, const Reference& cutRef, const std::string& updater,
                  bool finished, const Rerun& rerun, std::string& log, bool keepLogs)
{
    // Once the update had finished on the cut run's volume, a run given
    // another volume would make a second update there, from a patch whose
    // payload the first one moved out: the rerun is given the same volume.
    const bool elsewhere = rerun.elsewhere != nullptr && rerun.elsewhereRef != nullptr && !finished;
    const Subject& s = elsewhere ? *rerun.elsewhere : cutSubject;
    const Reference& ref = elsewhere ? *rerun.elsewhereRef : cutRef;

    // What comes between (a reboot installs the new VERSION) is no run's
    // doing: the reruns are held to what it left of the volumes and /etc.
    // It never writes the system partition, whose mount a case need not
    // pay for again.
    Snapshot untouched;
    // What a rerun that fails must leave after a cut once the update had
    // finished: the finished update, with the patch as what came between
    // left it (unpacked again, it holds the payload the update moved out).
    Snapshot finishedUpdate = ref.after;
    bool booted = false;
    if (rerun.between) {
        rerun.between(sb, finished);
        untouched.system = ref.before.system;
        // A run given another volume puts the cut run's volume back as it
        // was before the first run: no step between leaves anything there.
        untouched.volumes = elsewhere ? ref.before.volumes : other_volumes(sb, s);
        untouched.root = running_root(sb, s);
        finishedUpdate.patch = tree(sb.host(s.patchDir));
        booted = finished && runs_the_patch(sb, s);
    }
    Against against{ref.before, finished ? finishedUpdate : ref.before, finished, &ref.after,
                    rerun.between ? untouched : ref.before};
    if (rerun.then == Rerun::Then::FailingThenClean) {
        if (rerun.fail) {
            rerun.fail(sb);
        }
        Run r = run_recorded(sb, s, updater);
        log += "--- failing rerun\n" + r.syslogText();
        if (sb.exists(state::kFaults)) {
            sb.clearFlashFaults();
        }
        Outcome o = judge(sb, s, against, updater, r, true);
        bool done = o.verdict == Verdict::Completed || o.verdict == Verdict::CompletedWithExit;
        if (o.verdict == Verdict::Failed || (done && !finished)) {
            if (o.verdict != Verdict::Failed) {
                o = failed(o, {kFailingRerunFinished, "the rerun that should fail finished the update"});
            }
            o.detail = log + o.detail;
            return o;
        }
    }
    Run r = run_recorded(sb, s, updater);
    log += "--- rerun\n" + r.syslogText();
    Outcome o = judge(sb, s, against, updater, r, true);
    // After a cut that came once the update had finished, a rerun may
    // rightly refuse (the appliance installed the new system meanwhile):
    // the judge has found the finished update left as it was. Once the
    // appliance booted into the patch's system, the rerun first completes
    // the finished record it finds (the next run's part), so it refuses
    // having changed that much: the update whole, its exit non-zero.
    bool ok = o.verdict == Verdict::Completed || (o.verdict == Verdict::CompletedWithExit && o.allowed) ||
              (finished && o.verdict == Verdict::Refused) || (booted && o.verdict == Verdict::CompletedWithExit) ||
              (rerun.then == Rerun::Then::AsItComes &&
               (o.verdict == Verdict::Restored || o.verdict == Verdict::Refused));
    if (!ok) {
        if (o.verdict != Verdict::Failed) {
            o = failed(o, {kNotCompleted, "the rerun ended " + verdict_name(o.verdict, o.status) + " with exit " +
                                              std::to_string(o.status) + " [" + o.progress + "]"});
        }
        o.detail = log + o.detail;
        return o;
    }
    if (booted && o.verdict == Verdict::CompletedWithExit) {
        o.allowed = true;  // the refusal a rerun of an installed patch owes
    }
    if (rerun.then == Rerun::Then::FailingThenClean) {
        o.verdict = Verdict::Restored;
    }
    if (keepLogs) {
        o.cutLog = sb.cutLog();
        o.flashCalls = sb.flashCalls();
    }
    return o;
}

// A fresh appliance with the patch on it, after the front end's steps
// before the upgrade run: where every case's first run starts.
struct Started {
    std::unique_ptr<Sandbox> holder;
    std::string updater;
    std::string log;
};
Started start(const Subject& s)
{
    Started st;
    Sandbox& sb = fresh(st.holder);
    st.updater = s.build(sb);
    run_steps(sb, s, s.before, st.updater, nullptr, st.log);
    return st;
}

}  // namespace

Outcome cut(const Subject& s, const Reference& ref, const Point& point, const Rerun& rerun, bool keepRerunLogs)
{
    Started st = start(s);
    Sandbox& sb = *st.holder;
    CutRun c = run_cut(sb, s, st.updater, point);
    st.log += c.result.syslogText();
    if (!c.killed) {
        return not_cut(c.result, "the run", st.log);
    }
    return after_cut(sb, s, ref, st.updater, c.finished, rerun, st.log, keepRerunLogs);
}

Outcome cut_twice(const Subject& s, const Reference& ref, const Point& first, const Point& second, const Rerun& rerun)
{
    Started st = start(s);
    Sandbox& sb = *st.holder;
    CutRun c = run_cut(sb, s, st.updater, first);
    st.log += c.result.syslogText();
    if (!c.killed) {
        return not_cut(c.result, "the run", st.log);
    }
    // The power fails again while the appliance recovers.
    CutRun again = run_cut(sb, s, st.updater, second);
    st.log += "--- rerun, cut\n" + again.result.syslogText();
    if (!again.killed) {
        return not_cut(again.result, "the rerun", st.log);
    }
    return after_cut(sb, s, ref, st.updater, again.finished, rerun, st.log, false);
}

Outcome fault(const Subject& s, const Reference& ref, const Point& point)
{
    Started st = start(s);
    Sandbox& sb = *st.holder;
    sb.flashFault(point.op, point.where, std::to_string(point.nth) + "-" + std::to_string(point.nth + 2));
    Run r = run_recorded(sb, s, st.updater);
    sb.clearFlashFaults();
    Outcome o = judge(sb, s, {ref.before, ref.before, false, &ref.after, ref.before}, st.updater, r, true);
    if (!o.passes()) {
        o.detail = st.log + r.syslogText() + o.detail;
    }
    return o;
}

}  // namespace sandbox::sweep
