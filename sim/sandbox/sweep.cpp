#include "sandbox/sweep.hpp"

#include <fnmatch.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <klib/cksum.h>

namespace fs = std::filesystem;

namespace sandbox::sweep {

namespace {

std::vector<std::string> split(const std::string& line, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = line.find(sep, at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) {
            return out;
        }
        at = end + 1;
    }
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// The occurrences of one kind of change, in the order they came.
struct Kind {
    bool flash = false;
    std::string op;
    std::string where;
    long count = 0;
};

void add(std::vector<Kind>& kinds, bool flash, const std::string& op, const std::string& where)
{
    for (Kind& k : kinds) {
        if (k.flash == flash && k.op == op && k.where == where) {
            ++k.count;
            return;
        }
    }
    kinds.push_back({flash, op, where, 1});
}

// Flash requests as the simulation logs them, and the kill fault that cuts
// the run just before each.
const std::map<std::string, std::string> kFlashKills = {
    {"erase", "kill-erase"}, {"geometry", "kill-geometry"}, {"fis", "kill-fis"},
    {"write", "kill-write"}, {"ddread", "kill-ddread"},
};

std::string digest(const std::string& bytes)
{
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    return std::to_string(bytes.size()) + ":" + std::to_string(crc);
}

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every entry below `root`, with its digest; `skip` names relative paths
// whose subtree is left out.
std::map<std::string, std::string> tree(const std::string& root, const std::set<std::string>& skip = {})
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        return out;
    }
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root, ec).string();
        if (skip.count(rel) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec)) {
            out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
        } else if (it->is_directory(ec)) {
            out[rel] = "dir";
        } else {
            out[rel] = digest(slurp(it->path()));
        }
    }
    return out;
}

// The tree of a file system on a block device of the sandbox.
std::map<std::string, std::string> device_tree(Sandbox& sb, const std::string& device, const std::string& under)
{
    const std::string mnt = "/.sweep/mnt";
    sb.mountDevice(device, mnt);
    std::map<std::string, std::string> t = tree(sb.host(mnt + under), {"lost+found"});
    sb.unmount(mnt);
    return t;
}

bool temporary_name(const std::string& name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot - 1 != 6) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<long>(dot) + 1, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::string base_name(const std::string& rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// What no finished or undone run leaves in kestb@ckup: an unfinished copy,
// or what staging kept aside there.
std::vector<std::string> leftovers(const std::map<std::string, std::string>& bootBackup)
{
    std::vector<std::string> out;
    for (const auto& [rel, d] : bootBackup) {
        if (temporary_name(base_name(rel)) || rel.rfind("staged", 0) == 0) {
            out.push_back("kestb@ckup/" + rel);
        }
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines, size_t max = 4)
{
    std::string out;
    for (size_t i = 0; i < lines.size() && i < max; ++i) {
        out += (i == 0 ? "" : ", ") + lines[i];
    }
    if (lines.size() > max) {
        out += ", ...";
    }
    return out;
}

std::vector<std::string> run_argv(const Subject& s, const std::string& updater)
{
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    return argv;
}

// Where the flash differs from `want`: "mtd1 (zImage)" per partition.
std::vector<std::string> flash_diff(const Snapshot& want, const Snapshot& have)
{
    std::vector<std::string> out;
    for (size_t n = 0; n < want.partitions.size(); ++n) {
        if (n >= have.partitions.size() || want.partitions[n] != have.partitions[n]) {
            out.push_back("mtd" + std::to_string(n) + " (" + want.partitionNames[n] + ")");
        }
    }
    if (want.geometry != have.geometry) {
        out.push_back("the partition table");
    }
    return out;
}

std::string fail_text(const std::string& what, const std::vector<std::string>& diff)
{
    return what + ": " + join_lines(diff);
}

// The appliance after a finished update, against the reference run.
std::string check_completed(Sandbox& sb, const Subject& s, const Reference& ref, const std::string& updater,
                            const Result& r)
{
    if (r.timedOut || r.status != 0) {
        return "the rerun ended with " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + ", " +
               r.progress;
    }
    if (r.progress.compare(0, 4, ref.progress.substr(0, 4)) != 0) {
        return "exit 0 but the last progress record is [" + r.progress + "]";
    }
    Snapshot have = snapshot(sb, s);
    if (auto d = flash_diff(ref.after, have); !d.empty()) {
        return fail_text("exit 0 but the flash differs from the patch's images", d);
    }
    if (auto d = tree_diff(ref.after.emmc, have.emmc); !d.empty()) {
        return fail_text("exit 0 but the eMMC boot files differ from the update's", d);
    }
    if (auto d = tree_diff(ref.after.patch, have.patch); !d.empty()) {
        return fail_text("exit 0 but the patch directory differs from a clean run's", d);
    }
    // The sample offsets of a checksum file are random: it is checked by
    // verifying what it lists instead.
    auto sums = [](const std::string& rel) { return base_name(rel) == KLIB_CKSUM_LIST; };
    if (auto d = tree_diff(ref.after.volume, have.volume, sums); !d.empty()) {
        return fail_text("exit 0 but the upgrade volume differs from a clean run's", d);
    }
    if (ref.after.volume.count(KLIB_CKSUM_LIST) != have.volume.count(KLIB_CKSUM_LIST)) {
        return "exit 0 but the staged checksum file is missing";
    }
    if (ref.after.volume.count(KLIB_CKSUM_LIST) != 0) {
        std::string dir = s.volume;
        Result v = sb.call([dir] { return KLIBCCksumCheckDir(dir.c_str()) == 0 ? 0 : 1; });
        if (v.status != 0) {
            return "exit 0 but the staged files do not match their checksum file";
        }
    }
    // Which boot files kestb@ckup holds depends on when its backup was
    // taken; what an unfinished copy or the staging left there does not.
    if (auto d = leftovers(have.bootBackup); !d.empty()) {
        return fail_text("exit 0 but kestb@ckup holds leftovers", d);
    }
    if (auto d = tree_diff(ref.after.recover, have.recover); !d.empty()) {
        return fail_text("exit 0 but the recover patch differs from a clean run's", d);
    }
    if (!ref.after.recover.empty()) {
        const std::string mnt = "/.sweep/recover";
        sb.mountDevice(s.systemDevice, mnt);
        Result a = sb.run({updater, "-a", mnt});
        sb.unmount(mnt);
        if (a.status != 0) {
            return "exit 0 but -a fails on the recover patch (" + std::to_string(a.status) + ")";
        }
    }
    return {};
}

// The appliance as it was before the first run (or, once that run had
// finished, as it left it).
std::string check_restored(Sandbox& sb, const Subject& s, const Snapshot& want, bool finished, const Result& r)
{
    const std::string was = finished ? "after the finished run" : "before the run";
    if (r.timedOut || r.status <= 0) {
        return "the failing rerun ended with " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "");
    }
    Snapshot have = snapshot(sb, s);
    if (auto d = flash_diff(want, have); !d.empty()) {
        return fail_text("rolled back, but the flash differs from " + was, d);
    }
    if (auto d = tree_diff(want.emmc, have.emmc); !d.empty()) {
        return fail_text("rolled back, but the eMMC boot files differ from " + was, d);
    }
    if (auto d = tree_diff(want.patch, have.patch); !d.empty()) {
        return fail_text("rolled back, but the patch directory differs from " + was, d);
    }
    auto sums = [finished](const std::string& rel) { return finished && base_name(rel) == KLIB_CKSUM_LIST; };
    if (auto d = tree_diff(want.volume, have.volume, sums); !d.empty()) {
        return fail_text("rolled back, but the upgrade volume differs from " + was, d);
    }
    std::vector<std::string> left = leftovers(have.bootBackup);
    for (const auto& [rel, d] : have.recover) {
        if (base_name(rel).rfind(".patch.new.", 0) == 0) {
            left.push_back("/.kest/" + rel);
        }
    }
    if (!left.empty()) {
        return fail_text("rolled back, but left behind", left);
    }
    return {};
}

}  // namespace

std::string Point::label() const
{
    return op + " " + where + " #" + std::to_string(nth) + "/" + std::to_string(of);
}

std::vector<Point> points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage)
{
    std::vector<Kind> kinds;
    for (const std::string& line : lines_of(cutLog)) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() >= 3 && f[1] != "killed") {
            add(kinds, false, f[1], f[2]);
        }
    }
    for (const std::string& line : lines_of(flashCalls)) {
        std::vector<std::string> f = split(line, ' ');
        auto kill = kFlashKills.find(f[0]);
        if (kill == kFlashKills.end() || f.size() < 2) {
            continue;
        }
        // FIS entry requests all go to the FIS directory: counted together.
        add(kinds, true, kill->second, f[0] == "fis" ? "*" : f[1]);
    }
    std::vector<Point> out;
    for (const Kind& k : kinds) {
        std::set<long> nths;
        if (coverage == Coverage::Full) {
            for (long n = 1; n <= k.count; ++n) {
                nths.insert(n);
            }
        } else {
            nths = {1, k.count};
            // Many of a kind (progress records, flash writes): a few between.
            if (k.count > 10) {
                nths.insert({k.count / 4, k.count / 2, 3 * k.count / 4});
            }
        }
        for (long n : nths) {
            out.push_back({k.flash, k.op, k.where, n, k.count});
        }
    }
    return out;
}

std::vector<std::string> tree_diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& have,
                                   const std::function<bool(const std::string&)>& skip)
{
    std::vector<std::string> out;
    for (const auto& [name, d] : want) {
        auto it = have.find(name);
        if (it == have.end()) {
            out.push_back("- " + name);
        } else if (it->second != d && !(skip && skip(name))) {
            out.push_back("~ " + name);
        }
    }
    for (const auto& [name, d] : have) {
        if (want.count(name) == 0) {
            out.push_back("+ " + name);
        }
    }
    return out;
}

Snapshot snapshot(Sandbox& sb, const Subject& s)
{
    Snapshot snap;
    std::istringstream table(sb.read("/sim/mtd.tab"));
    int number = 0;
    unsigned long long offset = 0;
    unsigned long long size = 0;
    int locked = 0;
    while (table >> number >> offset >> size >> locked) {
        std::string name = sb.read("/sys/class/mtd/mtd" + std::to_string(number) + "/name");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        snap.partitionNames.push_back(name);
        snap.partitions.push_back(sb.flashPartition(number));
        snap.geometry += std::to_string(number) + " " + std::to_string(offset) + " " + std::to_string(size) + "\n";
    }
    if (!s.emmcDevice.empty()) {
        snap.emmc = device_tree(sb, s.emmcDevice, "");
    }
    snap.patch = tree(sb.host(s.patchDir));
    std::string patchRel = fs::path(s.patchDir).lexically_relative(s.volume).string();
    snap.volume = tree(sb.host(s.volume), {patchRel, "kestb@ckup"});
    snap.bootBackup = tree(sb.host(s.volume + "/kestb@ckup"));
    if (!s.systemDevice.empty() && sb.exists(s.systemDevice)) {
        snap.recover = device_tree(sb, s.systemDevice, "/.kest");
    }
    return snap;
}

Reference record(const Subject& s, Coverage coverage)
{
    Reference ref;
    Sandbox sb;
    sb.powerCuts();
    std::string updater = s.build(sb);
    ref.before = snapshot(sb, s);
    sb.cutRecord();
    Result r = sb.run(run_argv(s, updater));
    ref.cutLog = sb.cutLog();
    std::string calls = sb.flashCalls();
    sb.cutOff();
    ref.status = r.status;
    ref.progress = r.progress;
    ref.after = snapshot(sb, s);
    ref.points = points(ref.cutLog, calls, coverage);
    return ref;
}

CaseResult cut(const Subject& s, const Reference& ref, const Point& point, bool failingRerun)
{
    CaseResult result;
    result.point = point;
    result.failingRerun = failingRerun;
    Sandbox sb;
    sb.powerCuts();
    std::string updater = s.build(sb);
    std::vector<std::string> argv = run_argv(s, updater);
    if (point.flash) {
        sb.flashFault(point.op, point.where, static_cast<int>(point.nth));
    } else {
        sb.cutAt(point.op, point.nth, point.where);
    }
    std::vector<std::string> mounts = sb.mountPoints();
    Result killed = sb.run(argv);
    sb.cutOff();
    if (sb.exists("/sim/faults")) {
        sb.clearFlashFaults();
    }
    std::string log = killed.syslogText();
    if (killed.status != -9) {
        result.verdict = killed.status == 0 ? Verdict::NotReached : Verdict::Failed;
        result.reason = "the run was not cut: it ended with " + std::to_string(killed.status);
        result.detail = log;
        return result;
    }
    // Cut after the run had reported success and closed its record: the
    // update is done, and a rerun starts from the finished state.
    bool finished = (killed.progress.rfind("R:0:", 0) == 0 || killed.progress.rfind("S:0:", 0) == 0) &&
                    !sb.exists(s.patchDir + "/b@ckup/unfinished");
    sb.powerCut(mounts);
    if (failingRerun) {
        s.failNext(sb);
        Result failed = sb.run(argv);
        log += "--- failing rerun\n" + failed.syslogText();
        if (sb.exists("/sim/faults")) {
            sb.clearFlashFaults();
        }
        if (failed.status == 0 && finished) {
            result.reason = check_completed(sb, s, ref, updater, failed);
        } else {
            result.reason = check_restored(sb, s, finished ? ref.after : ref.before, finished, failed);
        }
        if (!result.reason.empty()) {
            result.detail = log;
            return result;
        }
    }
    Result rerun = sb.run(argv);
    log += "--- rerun\n" + rerun.syslogText();
    result.reason = check_completed(sb, s, ref, updater, rerun);
    if (!result.reason.empty()) {
        result.detail = log;
        return result;
    }
    result.verdict = failingRerun ? Verdict::Restored : Verdict::Completed;
    return result;
}

std::vector<std::string> durability(const std::string& cutLog, const std::vector<std::string>& trusted,
                                    size_t* checked)
{
    struct Event {
        std::string op;
        std::string path;
        std::string from;
    };
    std::vector<Event> events;
    for (const std::string& line : lines_of(cutLog)) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() >= 5) {
            events.push_back({f[1], f[3], f[4]});
        }
    }
    auto is_trusted = [&](const std::string& path) {
        return std::any_of(trusted.begin(), trusted.end(),
                           [&](const std::string& pattern) { return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0; });
    };
    std::vector<std::string> out;
    size_t count = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        if (e.op != "rename" || !is_trusted(e.path)) {
            continue;
        }
        ++count;
        size_t lastOpen = 0;
        bool opened = false;
        for (size_t k = 0; k < i; ++k) {
            if (events[k].op == "open" && events[k].path == e.from) {
                lastOpen = k;
                opened = true;
            }
        }
        bool synced = false;
        for (size_t k = opened ? lastOpen + 1 : 0; k < i && !synced; ++k) {
            synced = events[k].op == "fsync" && events[k].path == e.from;
        }
        std::string dir = fs::path(e.path).parent_path().string();
        bool dirSynced = false;
        for (size_t k = i + 1; k < events.size() && !dirSynced; ++k) {
            dirSynced = (events[k].op == "fsync" || events[k].op == "sync") && events[k].path == dir;
        }
        if (!synced || !dirSynced) {
            out.push_back("rename " + e.from + " -> " + e.path + ":" + (synced ? "" : " the file was not synced first") +
                          (dirSynced ? "" : " its directory was not synced after"));
        }
    }
    if (checked != nullptr) {
        *checked = count;
    }
    return out;
}

}  // namespace sandbox::sweep
