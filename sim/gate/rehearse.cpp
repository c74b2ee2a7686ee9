// kest-rehearse's gate: the input checked, the clean run, the case list
// (faults and power cuts, by the cases room's one rule), the cases run a
// few at a time, and the verdict with the reports.
#include "gate/rehearse.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "gate/appliance.hpp"
#include "gate/plant.hpp"
#include "gate/wire.hpp"
#include "gate/workers.hpp"
#include "report/report.hpp"

namespace fs = std::filesystem;

namespace rehearse {

namespace {

// One case at once per core the rehearsal may run on: a runner held to some
// of the machine's cores (taskset, a container's cpuset) runs as many cases
// as it has cores, not as many as the machine has.
int default_jobs()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores <= 0) {
        cores = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    }
    return std::min(cores, 256);
}

constexpr int kInterrupted = 130;

int bad_input(const std::string& what)
{
    std::cerr << "kest-rehearse: " << what << "\n";
    return 2;
}

// Whether the report can go to `path`: "" when it can, else why not.
std::string unwritable(const std::string& path, const char* what)
{
    std::error_code ec;
    fs::path p = path;
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::string why;
    if (fs::is_directory(p, ec)) {
        why = "it is a directory";
    } else if (!fs::is_directory(dir, ec)) {
        why = dir.string() + " is not a directory";
    } else if (::access(dir.c_str(), W_OK) != 0) {
        why = dir.string() + ": " + std::strerror(errno);
    } else if (fs::exists(p, ec) && ::access(path.c_str(), W_OK) != 0) {
        why = std::strerror(errno);
    }
    return why.empty() ? "" : std::string("cannot write the ") + what + " report to " + path + ": " + why;
}

// What the gate says of the clean run: it must complete (or, for a negative
// test, be refused with the expected status).
sw::Outcome gate_clean(const Setup& setup, sw::Outcome clean)
{
    const Options& o = setup.options;
    if (!setup.missingRdLine.empty()) {
        clean.verdict = sw::Verdict::Failed;
        clean.failure = "emmc";
        clean.reason = "the patch's checksum.kest has no line for the rd.gz installed on this appliance's eMMC boot "
                       "partition (" + setup.spec.file + "), which the update keeps and verifies by that line: the "
                       "patch cannot install there; add the line \"" + setup.missingRdLine + "\"";
        return clean;
    }
    std::string ended = sw::verdict_name(clean.verdict, clean.status) + ", exit " + std::to_string(clean.status) +
                        ", last record [" + clean.progress + "]";
    std::string message = clean.message.empty() ? "" : ", message: " + clean.message;
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    if (o.expectRefused) {
        bool expected = clean.verdict == sw::Verdict::Refused && clean.status == *o.expectRefused;
        if (!expected && clean.passes()) {
            clean.verdict = sw::Verdict::Failed;
            clean.failure = "not-refused";
            clean.reason = "expected a refusal with exit " + std::to_string(*o.expectRefused) +
                           ", but the clean run ended " + ended + message;
        }
        return clean;
    }
    if (clean.verdict == sw::Verdict::Refused || clean.verdict == sw::Verdict::Restored) {
        clean.verdict = sw::Verdict::Failed;
        clean.failure = "not-completed";
        clean.reason = "the clean run did not complete: " + ended + message;
    }
    return clean;
}

// The SHA-256 of a file, in hex; "" when it cannot be read.
std::string sha256_of(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
    }
    ::close(fd);
    if (n < 0) {
        return {};
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char text[2 * crypto_hash_sha256_BYTES + 1];
    return sodium_bin2hex(text, sizeof text, digest, sizeof digest);
}

// Where a case stands in the rehearsal's list: by kind, then by the cut
// or fault itself, never by the order the clean run happened to take.
std::tuple<int, bool, std::string, std::string, long, bool, std::string, std::string, long, bool> case_key(const Case& c)
{
    const sw::Point& p = *c.point;
    sw::Point none;
    none.nth = 0;
    const sw::Point& q = c.second ? *c.second : none;
    return {c.kind == "flash-fault" ? 0 : c.kind == "power-cut" ? 1 : 2,
            p.flash,
            p.op,
            p.where,
            p.nth,
            q.flash,
            q.op,
            q.where,
            q.nth,
            c.failingRerun};
}

// "6.3-7500" for a VERSION file's productversion and buildnumber; "" when
// it names neither.
std::string version_of(const std::string& path)
{
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        keys[line.substr(0, eq)] = value;
    }
    std::string product = keys["productversion"];
    std::string build = keys["buildnumber"];
    return product.empty() && build.empty() ? "" : product + (build.empty() ? "" : "-" + build);
}

}  // namespace

int rehearse(const Options& options)
{
    if (options.plant == "list") {
        for (const PlantedFault& f : planted_faults()) {
            std::cout << f.id << ": " << f.what << (f.emmc ? " (eMMC appliances)" : "")
                      << (f.otherVolume ? " (appliances with a second volume holding a file)" : "")
                      << (f.cluster ? " (cluster nodes)" : "")
                      << (f.recoverPatch ? " (appliances with an earlier recover patch, a refused patch)" : "") << "\n";
        }
        return 0;
    }
    Setup setup;
    setup.options = options;
    const std::string& patch = options.patchDir;
    if (!fs::is_directory(patch)) {
        return bad_input(patch + " is not a directory");
    }
    for (const char* name : {"updater", "VERSION", "checksum.kest"}) {
        if (!fs::is_regular_file(patch + "/" + name)) {
            return bad_input(patch + " has no " + name + ": it is not a patch directory");
        }
    }
    if (!options.updater.empty() && !fs::is_regular_file(options.updater)) {
        return bad_input(options.updater + " is not a file");
    }
    std::string description = options.appliance.empty() ? default_appliance() : options.appliance;
    std::string error;
    if (!read_appliance(description, setup.spec, error)) {
        return bad_input(error);
    }
    std::string updater = options.updater.empty() ? patch + "/updater" : options.updater;
    if (std::string why = target_of(updater, setup.target); !why.empty()) {
        return bad_input(why);
    }
    if (!options.plant.empty()) {
        const PlantedFault* f = planted_fault(options.plant);
        if (f == nullptr) {
            return bad_input("no planted fault \"" + options.plant + "\" (--plant list names them)");
        }
        if (setup.target.emulated && !fs::exists(setup.target.plant)) {
            return bad_input("a planted fault in an aarch64 updater needs the aarch64 build of its library, and " +
                             setup.target.plant + " is missing; build it with scripts/aarch64.sh --build-only");
        }
        if (f->emmc && !setup.spec.emmc) {
            return bad_input("the planted fault " + options.plant + " needs an eMMC appliance");
        }
        const VolumeSpec& volume = setup.spec.volumes.front();
        bool volumeFile = volume.free.has_value() ||
                          std::any_of(setup.spec.files.begin(), setup.spec.files.end(), [&volume](const FileSpec& file) {
                              return file.path.rfind(volume.path + "/", 0) == 0;
                          });
        if ((options.plant == "earlier-file-deleted" || options.plant == "kpost-volume-file-deleted") && !volumeFile) {
            return bad_input("the planted fault " + options.plant + " deletes a file the upgrade volume " +
                             volume.path + " held before the run, and " + setup.spec.file +
                             " puts none there (add a \"file " + volume.path + "/...\" line)");
        }
        if (f->otherVolume && setup.spec.volumes.size() < 2) {
            return bad_input("the planted fault " + options.plant + " needs an appliance with a second volume");
        }
        if (f->cluster && setup.spec.cluster == "none") {
            return bad_input("the planted fault " + options.plant + " needs a cluster node (\"cluster active\")");
        }
        if (f->recoverPatch && setup.spec.recoverFrom.empty()) {
            return bad_input("the planted fault " + options.plant +
                             " needs an appliance with an earlier recover patch (\"recover-patch from=DIR\")");
        }
        if (f->secondCut && options.powerCuts == Cuts::None) {
            return bad_input("the planted fault " + options.plant +
                             " shows in a double power cut only: rehearse it with --power-cuts");
        }
    }
    for (const auto& [path, what] :
         {std::pair{options.json, "JSON"}, std::pair{options.junit, "JUnit"}, std::pair{options.html, "page"}}) {
        if (std::string why = path.empty() ? "" : unwritable(path, what); !why.empty()) {
            return bad_input(why);
        }
    }
    if (std::string why = does_not_fit(setup); !why.empty()) {
        return bad_input(why);
    }
    if (::geteuid() != 0) {
        return bad_input("needs root: each case builds a simulated appliance with mounts and loop devices in a "
                         "private mount namespace");
    }
    sandbox::Bounds bounds;
    const char* boundsText = std::getenv("KEST_CASE_BOUNDS");
    if (boundsText != nullptr && !sandbox::read_bounds(boundsText, bounds)) {
        return bad_input(std::string("KEST_CASE_BOUNDS is \"") + boundsText +
                         "\": it takes a case's processes and its memory in MiB, as \"512,1024\"");
    }
    eMMC_rd_line(setup);
    int jobs = options.jobs > 0 ? options.jobs : default_jobs();
    sw::Subject subject = subject_of(setup);
    subject.timeout = std::chrono::seconds(options.caseTimeout);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Report report;
    report.options = &options;
    report.patch = patch;
    report.patchVersion = version_of(patch + "/VERSION");
    report.appliance = setup.spec.file;
    report.model = setup.spec.unique;
    report.medium = setup.spec.emmc ? "emmc" : "mtd";
    report.updater = updater;
    report.updaterSha256 = sha256_of(updater);
    report.checksumSha256 = sha256_of(patch + "/checksum.kest");
    report.architecture = setup.target.machine;
    report.emulated = setup.target.emulated;
    report.notes = setup.notes;
    report.jobs = jobs;
    report.started = utc_text(std::chrono::system_clock::now());
    std::vector<Case> cases(1);
    cases[0].kind = "clean";
    report.cases = &cases;
    report.planned = 1;
    report.unsharded = 1;
    sw::Reference ref;

    sandbox::enter_private_namespace();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    catch_signals();
    std::optional<Scratch> scratch;
    try {
        scratch.emplace(bounds);
    } catch (const std::exception& e) {
        return bad_input(e.what());
    }
    if (const std::string& why = scratch->groups().missing(); !why.empty()) {
        std::cerr << "kest-rehearse: the cases run unbounded: " << why << "\n";
        report.notes.push_back("the cases ran unbounded: " + why);
    } else if (boundsText != nullptr) {
        report.notes.push_back("each case was held to " + std::to_string(bounds.processes) + " processes and " +
                               std::to_string(bounds.memoryMiB) + " MiB (KEST_CASE_BOUNDS)");
    }

    // The reports are rewritten as cases end (at most once a second), so
    // that a rehearsal killed outright leaves reports of what ended.
    auto lastWrite = Clock::now();
    bool unwritten = false;
    bool writeFailed = false;
    auto write_reports = [&](bool now) {
        report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!now && Clock::now() - lastWrite < std::chrono::seconds(1)) {
            unwritten = true;
            return;
        }
        if (options.json.empty() && options.junit.empty() && options.html.empty()) {
            return;
        }
        json_object* root = report_json(report);
        for (const auto& [path, write] : {std::pair{options.json, &write_json}, std::pair{options.junit, &write_junit},
                                          std::pair{options.html, &write_page}}) {
            if (!path.empty() && !write(root, path, error) && !writeFailed) {
                std::cerr << "kest-rehearse: " << error << "\n";
                writeFailed = true;
            }
        }
        json_object_put(root);
        lastWrite = Clock::now();
        unwritten = false;
    };
    size_t finished = 0;
    auto show_progress = [&](bool ended) {
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        size_t total = report.planned;
        double left = finished == 0 ? 0 : elapsed / static_cast<double>(finished) * static_cast<double>(total - finished);
        std::cerr << "kest-rehearse: " << finished << "/" << total << " cases done (the clean run counted), "
                  << clock_text(elapsed) << " elapsed"
                  << (finished == 0 || finished == total ? "" : ", about " + clock_text(left) + " left")
                  << (ended ? "" : ", running") << "\n";
    };
    auto announce = [&](const Case& c) {
        if (!c.outcome.passes()) {
            std::cerr << clean_text("kest-rehearse: FAILED " + c.label() + ": " +
                                    (c.outcome.reason.empty() ? sw::verdict_name(c.outcome.verdict, c.outcome.status)
                                                              : c.outcome.reason))
                      << "\n";
        }
    };
    auto timed_out = [&options](double seconds) {
        sw::Outcome o;
        o.failure = "timeout";
        o.reason = "the case did not end within " + std::to_string(options.caseTimeout) + " s (it ran " +
                   clock_text(seconds) + ")";
        return o;
    };
    // Whatever the case's own process answered, if it did: a bound
    // reached fails the case, by the bound's name.
    auto at_bound = [](const std::string& bound) {
        sw::Outcome o;
        o.failure = "bound";
        o.reason = bound;
        return o;
    };
    std::optional<Clock::time_point> deadline;
    if (options.budget > 0) {
        deadline = start + std::chrono::seconds(options.budget);
    }
    const auto caseTimeout = std::chrono::seconds(options.caseTimeout);
    std::cerr << "kest-rehearse: the clean run\n";
    std::string answer;
    bool cleanTimedOut = false;
    std::string cleanBound;
    Hooks cleanHooks;
    cleanHooks.work = [&subject](size_t) { return reference_text(sw::record(subject)); };
    cleanHooks.begun = [&](size_t) { cases[0].started = utc_text(std::chrono::system_clock::now()); };
    cleanHooks.done = [&](size_t, const std::string& text, double seconds, bool timedOut, const std::string& bound) {
        answer = text;
        cases[0].seconds = seconds;
        cleanTimedOut = timedOut;
        cleanBound = bound;
    };
    cleanHooks.progress = [](bool) {};
    Stop stop = run_processes(1, 1, *scratch, cleanHooks, caseTimeout, deadline);
    if (stop == Stop::None && (cleanTimedOut || !cleanBound.empty())) {
        cases[0].outcome = cleanBound.empty() ? timed_out(cases[0].seconds) : at_bound(cleanBound);
        cases[0].done = true;
        finished = 1;
        announce(cases[0]);
    } else if (stop == Stop::None) {
        if (!reference_from(answer, ref, error)) {
            return bad_input(error);
        }
        report.ref = &ref;
        cases[0].outcome = gate_clean(setup, ref.clean);
        cases[0].done = true;
        finished = 1;
        announce(cases[0]);
        bool others = !options.expectRefused && cases[0].outcome.passes();
        if (!others && (options.faults || options.powerCuts != Cuts::None)) {
            report.notes.push_back(options.expectRefused ? "a negative test runs the clean run only"
                                                         : "the other cases were not run: the clean run did not pass");
        }
        std::vector<Case> all;
        if (others && options.faults) {
            for (const sw::Point& p : sw::fault_points(ref.flashCalls, sw::Coverage::Distinct)) {
                Case c;
                c.kind = "flash-fault";
                c.point = p;
                c.run = [&subject, &ref, p] { return sw::fault(subject, ref, p); };
                all.push_back(c);
            }
        }
        if (others && options.powerCuts != Cuts::None) {
            sw::Coverage coverage = options.powerCuts == Cuts::All ? sw::Coverage::Full : sw::Coverage::Distinct;
            std::string device = sw::last_written(ref.flashCalls);
            sw::Rerun failing = sw::Rerun::failing(sw::flash_failure("write", device));
            if (device.empty()) {
                report.notes.push_back("no failing reruns: the clean run wrote no flash partition to make fail");
            }
            std::vector<sw::Point> points = sw::kill_points(ref.cutLog, ref.flashCalls, coverage);
            for (const sw::CutCase& cc : sw::cut_cases(points, options.powerCuts == Cuts::All)) {
                if (cc.failing && device.empty()) {
                    continue;
                }
                sw::Rerun rerun = cc.failing ? failing : sw::Rerun::clean();
                Case c;
                c.kind = "power-cut";
                c.point = cc.point;
                c.failingRerun = cc.failing;
                c.run = [&subject, &ref, p = cc.point, rerun] { return sw::cut(subject, ref, p, rerun); };
                all.push_back(c);
            }
            // A double power failure: a sample of the cuts' clean reruns are
            // cut in their turn, at places of their own. Those reruns run
            // first, their logs kept, so that the whole list is known before
            // any other case runs (each shard runs them): their outcomes are
            // those cases' own.
            std::vector<size_t> sampled;
            for (const sw::Point& first : sw::second_cut_sample(points)) {
                for (size_t i = 0; i < all.size(); ++i) {
                    if (all[i].kind == "power-cut" && !all[i].failingRerun && all[i].point->label() == first.label()) {
                        sampled.push_back(i);
                    }
                }
            }
            if (!sampled.empty()) {
                std::cerr << "kest-rehearse: " << sampled.size() << " reruns to cut again, first\n";
                std::vector<std::string> answers(sampled.size());
                std::vector<double> seconds(sampled.size());
                std::vector<bool> timedOut(sampled.size());
                Hooks probe;
                probe.work = [&](size_t k) {
                    return outcome_text(sw::cut(subject, ref, *all[sampled[k]].point, sw::Rerun::clean(), true));
                };
                probe.begun = [&](size_t k) { all[sampled[k]].started = utc_text(std::chrono::system_clock::now()); };
                std::vector<std::string> bounds(sampled.size());
                probe.done = [&](size_t k, const std::string& text, double s, bool t, const std::string& bound) {
                    answers[k] = text;
                    seconds[k] = s;
                    timedOut[k] = t;
                    bounds[k] = bound;
                };
                probe.progress = [](bool) {};
                stop = run_processes(sampled.size(), jobs, *scratch, probe, caseTimeout, deadline);
                // Added once every parent is read: `all` must not move under them.
                std::vector<Case> added;
                for (size_t k = 0; stop == Stop::None && k < sampled.size(); ++k) {
                    Case& parent = all[sampled[k]];
                    parent.outcome = !bounds[k].empty() ? at_bound(bounds[k])
                                     : timedOut[k]        ? timed_out(seconds[k])
                                                          : case_outcome(answers[k]);
                    parent.seconds = seconds[k];
                    parent.done = true;
                    std::string cutLog = std::move(parent.outcome.cutLog);
                    std::string flashCalls = std::move(parent.outcome.flashCalls);
                    parent.outcome.cutLog.clear();
                    parent.outcome.flashCalls.clear();
                    for (const sw::Point& second : sw::second_points(cutLog, flashCalls, coverage)) {
                        for (bool failingRun : {false, true}) {
                            if (failingRun && (device.empty() || !sw::gets_failing_rerun(*parent.point, second))) {
                                continue;
                            }
                            Case c;
                            c.kind = "second-cut";
                            c.point = parent.point;
                            c.second = second;
                            c.failingRerun = failingRun;
                            sw::Rerun rerun = failingRun ? failing : sw::Rerun::clean();
                            c.run = [&subject, &ref, p = *parent.point, second, rerun] {
                                return sw::cut_twice(subject, ref, p, second, rerun);
                            };
                            added.push_back(c);
                        }
                    }
                }
                all.insert(all.end(), added.begin(), added.end());
            }
        }
        // The same patch and options give the same list, whatever order the
        // clean run took this time; a shard takes every Nth of it.
        std::stable_sort(all.begin(), all.end(), [](const Case& a, const Case& b) { return case_key(a) < case_key(b); });
        for (size_t i = 0; i < all.size(); ++i) {
            all[i].index = i + 1;
            if (i % static_cast<size_t>(options.shards) == static_cast<size_t>(options.shard - 1)) {
                cases.push_back(all[i]);
                if (all[i].done) {
                    ++finished;
                    announce(all[i]);
                }
            }
        }
        if (options.listCases) {
            std::cout << "0\tclean\n";
            for (const Case& c : all) {
                std::cout << c.index << "\t" << c.label() << "\n";
            }
            return cases[0].outcome.passes() ? 0 : 1;
        }
        report.unsharded = all.size() + 1;
        report.planned = cases.size();
        if (options.shards > 1) {
            report.notes.push_back("shard " + std::to_string(options.shard) + " of " + std::to_string(options.shards) +
                                   ": " + std::to_string(cases.size() - 1) + " of the rehearsal's " +
                                   std::to_string(all.size()) + " cases besides the clean run, which every shard runs");
        }
        show_progress(true);
        write_reports(true);
        // What is left to run: the cases of this shard that did not run
        // already (the reruns cut again ran first).
        std::vector<size_t> left;
        for (size_t i = 1; i < cases.size(); ++i) {
            if (!cases[i].done) {
                left.push_back(i);
            }
        }
        if (stop == Stop::None && !left.empty()) {
            Hooks hooks;
            hooks.work = [&](size_t i) { return outcome_text(cases[left[i]].run()); };
            hooks.begun = [&](size_t i) { cases[left[i]].started = utc_text(std::chrono::system_clock::now()); };
            hooks.done = [&](size_t i, const std::string& text, double seconds, bool timedOut,
                             const std::string& bound) {
                Case& c = cases[left[i]];
                c.outcome = !bound.empty() ? at_bound(bound) : timedOut ? timed_out(seconds) : case_outcome(text);
                c.seconds = seconds;
                c.done = true;
                ++finished;
                announce(c);
                write_reports(false);
            };
            hooks.progress = show_progress;
            hooks.tick = [&] {
                if (unwritten) {
                    write_reports(false);
                }
            };
            stop = run_processes(left.size(), jobs, *scratch, hooks, caseTimeout, deadline);
        }
    }
    report.interrupted = stop == Stop::Signal;
    if (report.interrupted) {
        std::cerr << "kest-rehearse: interrupted (signal " << caught_signal() << "): every case's appliance is taken down\n";
    }
    std::string notRun = report.interrupted ? "the rehearsal was interrupted"
                                            : "the budget of " + std::to_string(options.budget) + " s ran out";
    if (stop == Stop::Budget) {
        std::cerr << "kest-rehearse: " << notRun << ": the cases still running are stopped, the rest not run\n";
    }
    for (Case& c : cases) {
        if (!c.done) {
            c.skipped = notRun;
        }
    }
    scratch.reset();  // every appliance down before the report
    report.complete = true;
    report.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print_table(report, std::cout);
    std::cout.flush();
    int status = report.interrupted ? kInterrupted : report.passed() ? 0 : 1;
    writeFailed = false;
    write_reports(true);
    if (writeFailed) {
        status = report.interrupted ? kInterrupted : 2;
    }
    return status;
}

}  // namespace rehearse
