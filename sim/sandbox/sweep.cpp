#include "sandbox/sweep.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The occurrences of one kind of change or request, in the order they came.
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

std::vector<Point> expand(const std::vector<Kind>& kinds, Coverage coverage)
{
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

// The flash requests of the simulation's log: the name its faults give
// each, and the device they count on ("*": any, for the requests that all
// go to one device or to none).
std::vector<std::pair<std::string, std::string>> flash_requests(const std::string& flashCalls)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : lines_of(flashCalls)) {
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 2) {
            continue;
        }
        if (f[0] == "fis") {
            out.emplace_back("fis", "*");
        } else if (f[0] == "buffer") {
            out.emplace_back(f[1], "*");
        } else if (f[0] != "killed") {
            out.emplace_back(f[0], f[1]);
        }
    }
    return out;
}

// The one read buffer of the process: a buffer made afresh for each file
// costs its page faults every time.
std::vector<unsigned char>& read_buffer()
{
    static std::vector<unsigned char> buf(size_t{1} << 20);
    return buf;
}

// Size and CRC-32 of `length` bytes of `fd` from `offset` (fewer at its end),
// then of `pad` bytes of 0xFF.
std::string stream_digest(int fd, off_t offset, size_t length, size_t pad = 0)
{
    std::vector<unsigned char>& buf = read_buffer();
    uLong crc = ::crc32(0L, Z_NULL, 0);
    unsigned long long size = 0;
    while (size < length) {
        size_t want = std::min(buf.size(), length - static_cast<size_t>(size));
        ssize_t n = ::pread(fd, buf.data(), want, offset + static_cast<off_t>(size));
        if (n <= 0) {
            break;
        }
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        size += static_cast<unsigned long long>(n);
    }
    std::fill(buf.begin(), buf.end(), 0xFF);
    for (size_t left = pad; left > 0;) {
        size_t n = std::min(left, buf.size());
        crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        size += n;
        left -= n;
    }
    return std::to_string(size) + ":" + std::to_string(crc);
}

// The digest a partition of `size` bytes has when it holds the file at
// `path` followed by erased flash.
std::string image_digest(const std::string& path, size_t size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > size) {
        if (fd >= 0) {
            ::close(fd);
        }
        return "?";
    }
    std::string d = stream_digest(fd, 0, static_cast<size_t>(st.st_size), size - static_cast<size_t>(st.st_size));
    ::close(fd);
    return d;
}

// A file's size and CRC-32 (the CRC the appliance's checksum tool prints),
// read once: a file whose inode, size and times are those of a file
// already read is not read again.
std::string file_digest(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return "?";
    }
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                      ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    static std::map<std::string, std::string> known;
    if (auto it = known.find(key); it != known.end()) {
        return it->second;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "?";
    }
    std::string d = stream_digest(fd, 0, static_cast<size_t>(st.st_size));
    ::close(fd);
    known[key] = d;
    return d;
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
        std::string rel = it->path().string().substr(root.size() + (root.back() == '/' ? 0 : 1));
        if (skip.count(rel) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ec)) {
            out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
        } else if (it->is_directory(ec)) {
            out[rel] = "dir";
        } else {
            out[rel] = file_digest(it->path().string());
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

std::string join_list(const std::vector<std::string>& items, size_t max = 4)
{
    std::string out;
    for (size_t i = 0; i < items.size() && i < max; ++i) {
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    if (items.size() > max) {
        out += " and " + std::to_string(items.size() - max) + " more";
    }
    return out;
}

std::string differ(const std::vector<std::string>& what)
{
    return join_list(what) + (what.size() == 1 ? " differs" : " differ");
}

// What no finished or undone run leaves behind: an unfinished copy or what
// staging kept aside in kestb@ckup, a cut build of the recover patch.
std::vector<std::string> leftovers(const Snapshot& have)
{
    std::vector<std::string> out;
    for (const auto& [rel, d] : have.bootBackup) {
        if (temporary_name(base_name(rel)) || rel.rfind("staged", 0) == 0) {
            out.push_back("kestb@ckup/" + rel);
        }
    }
    for (const auto& [rel, d] : have.recover) {
        if (base_name(rel).rfind(".patch.new.", 0) == 0) {
            out.push_back("/.kest/" + rel);
        }
    }
    return out;
}

std::vector<std::string> run_argv(const Subject& s, const std::string& updater)
{
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    return argv;
}

uint32_t le32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    }
    return v;
}

struct Fis {
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
};

std::map<std::string, Fis> fis_entries(const Snapshot& snap)
{
    std::map<std::string, Fis> out;
    const std::string& dir = snap.fisDirectory;
    for (size_t at = 0; at + 256 <= dir.size() && static_cast<unsigned char>(dir[at]) != 0xFF; at += 256) {
        std::string name(dir.data() + at, strnlen(dir.data() + at, 16));
        out[name] = {le32(dir, at + 16), le32(dir, at + 24), le32(dir, at + 32)};
    }
    return out;
}

// "base size" of each partition number, from the kernel's table.
std::vector<std::pair<unsigned long long, unsigned long long>> table_of(const Snapshot& snap)
{
    std::vector<std::pair<unsigned long long, unsigned long long>> out(snap.partitions.size());
    std::istringstream in(snap.geometry);
    size_t n = 0;
    unsigned long long base = 0;
    unsigned long long size = 0;
    while (in >> n >> base >> size) {
        if (n < out.size()) {
            out[n] = {base, size};
        }
    }
    return out;
}

// The flash partitions an upgrade writes, and the patch's image for each.
constexpr std::pair<const char*, const char*> kFlashImages[] = {
    {"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.bin"}, {"vendor", "vendor"}};
// The boot files of the eMMC boot partition an upgrade installs.
constexpr const char* kBootImages[] = {"zImage", "rd.bin", "vendor"};
// The payload staging moves, and where.
constexpr std::pair<const char*, const char*> kPayload[] = {
    {"packages", "KestUpgradePackages"},
    {"indexdb.txz", "KestUpgradeIndexdb.txz"},
    {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"},
    {"sas_fw_upgrade_tool", "sas_fw_upgrade_tool"}};

// Whether the checksum file of `dir` verifies the files it lists, as the
// next boot verifies them: the CRC-32 and size of each (those of the tree,
// `files`) and the sample, with its trailer's totals when it has one.
bool list_verifies(Sandbox& sb, const std::string& dir, const std::map<std::string, std::string>& files)
{
    std::istringstream in(sb.read(dir + "/" + KLIB_CKSUM_LIST));
    long long sizes = 0;
    long long offsets = 0;
    long long sums = 0;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string crc;
        std::string size;
        std::string name;
        long long field4 = 0;
        long long sum = 0;
        if (!line.empty() && line[0] == '#') {
            std::string word;
            long long a = 0;
            long long b = 0;
            long long c = 0;
            std::istringstream t(line.substr(1));
            return t >> word >> a >> b >> c && word == "Kestcksum" && a == sizes && b == offsets && c == sums && any;
        }
        if (!(f >> crc >> size >> name >> field4 >> sum)) {
            return false;
        }
        auto it = files.find(name);
        if (it == files.end() || it->second != size + ":" + crc) {
            return false;
        }
        int64_t offset = field4;
        int64_t sampled = 0;
        int64_t length = 0;
        if (KLIBCCksumSample(sb.host(dir + "/" + name).c_str(), &offset, &sampled, &length) != 0 || sampled != sum) {
            return false;
        }
        sizes += length;
        offsets += field4;
        sums += sum;
        any = true;
    }
    return any;
}

// Whether the appliance holds the patch: each flash partition the patch
// has an image for holds it (and its FIS entry says so), the other
// partitions are as they were, the eMMC boot files are the patch's, the
// archive and the other payload are staged and their checksum file
// verifies them, and -a passes on the recover patch. "" when it does, else
// what does not. `origin` is the appliance with the patch before any run.
std::string applied(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                    const std::string& updater)
{
    std::vector<std::string> flash;
    std::map<std::string, Fis> fis = fis_entries(have);
    auto table = table_of(have);
    for (size_t n = 0; n < have.partitionNames.size(); ++n) {
        const std::string& name = have.partitionNames[n];
        const char* file = nullptr;
        for (const auto& [part, image] : kFlashImages) {
            file = name == part ? image : file;
        }
        std::string label = "mtd" + std::to_string(n) + " (" + name + ")";
        if (file == nullptr || origin.patch.count(file) == 0) {
            auto it = std::find(origin.partitionNames.begin(), origin.partitionNames.end(), name);
            size_t k = static_cast<size_t>(it - origin.partitionNames.begin());
            if (name != "FIS directory" && it != origin.partitionNames.end() && origin.partitions[k] != have.partitions[n]) {
                flash.push_back(label);
            }
            continue;
        }
        std::string imagePath = sb.host(s.patchDir + "/" + file);
        bool holds = have.partitions[n] == image_digest(imagePath, table[n].second);
        std::error_code ec;
        auto imageSize = fs::file_size(imagePath, ec);
        auto entry = fis.find(name);
        bool recorded = entry != fis.end() && entry->second.base == table[n].first &&
                        entry->second.size == table[n].second && entry->second.length == imageSize;
        if (!holds || !recorded) {
            flash.push_back(label + (holds ? "'s FIS entry" : ""));
        }
    }
    if (!flash.empty()) {
        return differ(flash) + " from the patch's image";
    }
    if (!s.emmcDevice.empty()) {
        std::vector<std::string> boot;
        for (const char* name : kBootImages) {
            auto want = origin.patch.find(name);
            auto got = have.emmc.find(name);
            if (want != origin.patch.end() && (got == have.emmc.end() || got->second != want->second)) {
                boot.push_back(std::string("the eMMC boot file ") + name);
            }
        }
        if (!boot.empty()) {
            return differ(boot) + " from the patch's image";
        }
    }
    if (origin.patch.count("hda1.tgz") != 0) {
        auto moved = have.volume.find("KestUpgrade.tar.gz");
        auto unpacked = have.volume.find("KestUpgrade.tar");
        if (moved == have.volume.end() && unpacked == have.volume.end()) {
            return "nothing is staged: no KestUpgrade.tar or KestUpgrade.tar.gz on " + s.volume;
        }
        if (moved != have.volume.end() && moved->second != origin.patch.at("hda1.tgz")) {
            return "the staged KestUpgrade.tar.gz differs from the patch's hda1.tgz";
        }
        if (!list_verifies(sb, s.volume, have.volume)) {
            return "the staged files do not match their checksum file";
        }
    }
    std::vector<std::string> payload;
    for (const auto& [rel, d] : origin.patch) {
        for (const auto& [from, to] : kPayload) {
            size_t len = std::strlen(from);
            if (rel.compare(0, len, from) != 0 || (rel.size() > len && rel[len] != '/')) {
                continue;
            }
            auto it = have.volume.find(to + rel.substr(len));
            if (it == have.volume.end() || it->second != d) {
                payload.push_back(s.volume + "/" + to + rel.substr(len));
            }
        }
    }
    if (!payload.empty()) {
        return differ(payload) + " from the patch's payload";
    }
    if (!have.recover.empty()) {
        const std::string mnt = "/.sweep/recover";
        sb.mountDevice(s.systemDevice, mnt);
        Result a = sb.run({updater, "-a", mnt});
        sb.unmount(mnt);
        if (a.status != 0) {
            return "-a fails on the recover patch (" + std::to_string(a.status) + ")";
        }
    }
    return {};
}

// Whether the appliance is `want` again. "" when it is; else what differs.
// A checksum file of the volume is compared by name only when `sampled`
// (its sample offsets differ from run to run).
std::string same_as(const Snapshot& want, const Snapshot& have, bool sampled)
{
    std::vector<std::string> flash;
    for (size_t n = 0; n < want.partitions.size(); ++n) {
        if (n >= have.partitions.size() || want.partitions[n] != have.partitions[n]) {
            flash.push_back("mtd" + std::to_string(n) + " (" + want.partitionNames[n] + ")");
        }
    }
    if (want.geometry != have.geometry) {
        flash.push_back("the partition table");
    }
    if (!flash.empty()) {
        return differ(flash);
    }
    auto sums = [sampled](const std::string& rel) { return sampled && base_name(rel) == KLIB_CKSUM_LIST; };
    struct Part {
        const char* what;
        const std::map<std::string, std::string>& want;
        const std::map<std::string, std::string>& have;
    };
    for (const Part& p : {Part{"the eMMC boot files", want.emmc, have.emmc},
                          Part{"the patch directory", want.patch, have.patch},
                          Part{"the upgrade volume", want.volume, have.volume}}) {
        if (auto d = tree_diff(p.want, p.have, sums); !d.empty()) {
            return std::string(p.what) + " (" + join_list(d) + ")" + (d.size() == 1 ? " differs" : " differ");
        }
    }
    if (auto left = leftovers(have); !left.empty()) {
        return "left behind: " + join_list(left);
    }
    return {};
}

// Whether the run changed anything that outlives it: a flash request that
// writes, or a change below the patch, the volume, the boot partition or
// the system partition.
bool changed(Sandbox& sb, const Subject& s)
{
    for (const auto& [op, where] : flash_requests(sb.flashCalls())) {
        if (op == "erase" || op == "write" || op == "geometry" || op == "fis") {
            return true;
        }
    }
    const std::string patterns[] = {s.patchDir + "/*", s.volume + "/*", "/tmpRoot/*", "*/bootmnt/*"};
    for (const std::string& line : lines_of(sb.cutLog())) {
        std::vector<std::string> f = split(line, '\t');
        for (const std::string& p : patterns) {
            bool writes = f.size() >= 4 && f[1] != "fsync" && f[1] != "sync" && f[1] != "mount" && f[1] != "umount";
            if (writes && ::fnmatch(p.c_str(), f[3].c_str(), 0) == 0) {
                return true;
            }
        }
    }
    return false;
}

// A run of the patch, recorded, with the progress records the front end
// sees.
Result run_recorded(Sandbox& sb, const Subject& s, const std::string& updater,
                    std::vector<std::string>* progress = nullptr)
{
    sb.cutRecord();
    RunOptions opts;
    opts.timeout = s.timeout;
    if (progress != nullptr) {
        opts.onProgress = [progress](const std::string& p) { progress->push_back(p); };
    }
    Result r = sb.run(run_argv(s, updater), opts);
    sb.cutOff();
    return r;
}

// Judges one run. `origin` is the appliance with the patch before any run;
// `want` what a failing run must leave: the same, or, when an earlier run
// had `finished` the update, that finished update; `after`, when known, the appliance
// after a clean run, whose names a finished run must leave no more and no
// fewer of.
Outcome judge(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& want, bool finished,
              const Snapshot* after, const std::string& updater, const Result& r, Snapshot* left = nullptr)
{
    Outcome o;
    o.status = r.status;
    o.progress = r.progress;
    o.message = r.message;
    if (r.timedOut) {
        o.reason = "the run did not end within " + std::to_string(s.timeout.count() / 1000) + " s";
        return o;
    }
    if (r.status < 0) {
        o.reason = "the run died by signal " + std::to_string(-r.status);
        return o;
    }
    bool madeChanges = changed(sb, s);
    Snapshot mine;
    Snapshot& have = left != nullptr ? *left : mine;
    have = snapshot(sb, s);
    std::string notApplied = applied(sb, s, origin, have, updater);
    if (notApplied.empty() && after != nullptr) {
        auto sums = [](const std::string& rel) { return base_name(rel) == KLIB_CKSUM_LIST; };
        auto names = [](const std::map<std::string, std::string>& t) {
            std::map<std::string, std::string> n;
            for (const auto& [rel, d] : t) {
                n[rel] = "";
            }
            return n;
        };
        if (auto d = tree_diff(names(after->patch), names(have.patch)); !d.empty()) {
            notApplied = "the patch directory (" + join_list(d) + ") differs from a clean run's";
        } else if (auto v = tree_diff(after->volume, have.volume, sums); !v.empty()) {
            notApplied = "the upgrade volume (" + join_list(v) + ") differs from a clean run's";
        } else if (auto left = leftovers(have); !left.empty()) {
            notApplied = "left behind: " + join_list(left);
        }
    }
    if (r.status == 0) {
        if (r.progress.rfind("R:0:", 0) != 0 && r.progress.rfind("S:0:", 0) != 0) {
            o.reason = "exit 0 but the last progress record is [" + r.progress + "]";
        } else if (!notApplied.empty()) {
            o.reason = "exit 0 but " + notApplied;
        } else {
            o.verdict = Verdict::Completed;
        }
        return o;
    }
    // A failure reported after the update was done (a driver buffer that
    // could not be given back) leaves it done.
    if (notApplied.empty() && madeChanges) {
        o.verdict = Verdict::Completed;
        return o;
    }
    std::string differs = same_as(want, have, finished);
    if (!differs.empty()) {
        o.reason = (madeChanges ? "rolled back, but " : "refused, but ") + differs + " from " +
                   (finished ? "the finished update" : "before the run");
        return o;
    }
    o.verdict = madeChanges ? Verdict::Restored : Verdict::Refused;
    return o;
}

Sandbox& fresh(std::unique_ptr<Sandbox>& holder)
{
    holder = std::make_unique<Sandbox>();
    holder->powerCuts();
    return *holder;
}

}  // namespace

std::string Point::label() const
{
    return op + " " + where + " #" + std::to_string(nth) + "/" + std::to_string(of);
}

const char* verdict_name(Verdict v)
{
    switch (v) {
    case Verdict::Completed:
        return "completed";
    case Verdict::Refused:
        return "refused before any change";
    case Verdict::Restored:
        return "restored";
    case Verdict::NotReached:
        return "not reached";
    case Verdict::Failed:
        break;
    }
    return "FAILED";
}

std::vector<Point> kill_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage)
{
    std::vector<Kind> kinds;
    for (const std::string& line : lines_of(cutLog)) {
        std::vector<std::string> f = split(line, '\t');
        if (f.size() >= 3 && f[1] != "killed") {
            add(kinds, false, f[1], f[2]);
        }
    }
    // The requests a power cut comes just before: those that change the
    // flash, and the backup's reads.
    for (const auto& [op, where] : flash_requests(flashCalls)) {
        if (op == "erase" || op == "geometry" || op == "fis" || op == "write" || op == "ddread") {
            add(kinds, true, "kill-" + op, where);
        }
    }
    return expand(kinds, coverage);
}

std::vector<Point> fault_points(const std::string& flashCalls, Coverage coverage)
{
    std::vector<Kind> kinds;
    for (const auto& [op, where] : flash_requests(flashCalls)) {
        if (op != "ddread") {
            add(kinds, true, op, where);
        }
    }
    return expand(kinds, coverage);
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
    int chip = ::open(sb.host("/sim/flash.img").c_str(), O_RDONLY | O_CLOEXEC);
    while (chip >= 0 && table >> number >> offset >> size >> locked) {
        std::string name = sb.read("/sys/class/mtd/mtd" + std::to_string(number) + "/name");
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        snap.partitionNames.push_back(name);
        snap.partitions.push_back(stream_digest(chip, static_cast<off_t>(offset), size));
        if (name == "FIS directory") {
            snap.fisDirectory.resize(size);
            ssize_t n = ::pread(chip, snap.fisDirectory.data(), size, static_cast<off_t>(offset));
            snap.fisDirectory.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        snap.geometry += std::to_string(number) + " " + std::to_string(offset) + " " + std::to_string(size) + "\n";
    }
    if (chip >= 0) {
        ::close(chip);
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

Reference record(const Subject& s)
{
    Reference ref;
    std::unique_ptr<Sandbox> holder;
    Sandbox& sb = fresh(holder);
    std::string updater = s.build(sb);
    ref.before = snapshot(sb, s);
    Result r = run_recorded(sb, s, updater, &ref.progress);
    ref.cutLog = sb.cutLog();
    ref.flashCalls = sb.flashCalls();
    ref.updateLog = r.updateLog;
    ref.clean = judge(sb, s, ref.before, ref.before, false, nullptr, updater, r, &ref.after);
    ref.clean.detail = r.syslogText();
    return ref;
}

Outcome cut(const Subject& s, const Reference& ref, const Point& point, Rerun rerun,
            const std::function<void(Sandbox&)>& failNext)
{
    std::unique_ptr<Sandbox> holder;
    Sandbox& sb = fresh(holder);
    std::string updater = s.build(sb);
    if (point.flash) {
        sb.flashFault(point.op, point.where, static_cast<int>(point.nth));
    } else {
        sb.cutAt(point.op, point.nth, point.where);
    }
    std::vector<std::string> mounts = sb.mountPoints();
    RunOptions opts;
    opts.timeout = s.timeout;
    Result killed = sb.run(run_argv(s, updater), opts);
    sb.cutOff();
    if (sb.exists("/sim/faults")) {
        sb.clearFlashFaults();
    }
    std::string log = killed.syslogText();
    if (killed.status != -9) {
        Outcome o;
        o.status = killed.status;
        o.verdict = killed.status == 0 ? Verdict::NotReached : Verdict::Failed;
        o.reason = "the run was not cut: it ended with " + std::to_string(killed.status);
        o.detail = log;
        return o;
    }
    // Cut after the run had retired its record (just before it reports
    // success, or after): the update is done, and a rerun starts from the
    // finished update.
    bool finished = (killed.progress.rfind("R:0:", 0) == 0 || killed.progress.rfind("S:0:", 0) == 0 ||
                     killed.progress.rfind("C:100:", 0) == 0) &&
                    !sb.exists(s.volume + "/kestb@ckup/unfinished");
    const Snapshot& want = finished ? ref.after : ref.before;
    sb.powerCut(mounts);
    if (rerun == Rerun::FailingThenClean) {
        failNext(sb);
        Result r = run_recorded(sb, s, updater);
        log += "--- failing rerun\n" + r.syslogText();
        if (sb.exists("/sim/faults")) {
            sb.clearFlashFaults();
        }
        Outcome o = judge(sb, s, ref.before, want, finished, &ref.after, updater, r);
        if (o.verdict == Verdict::Failed || (o.verdict == Verdict::Completed && !finished)) {
            if (o.verdict == Verdict::Completed) {
                o.verdict = Verdict::Failed;
                o.reason = "the rerun that should fail finished the update";
            }
            o.detail = log;
            return o;
        }
    }
    Result r = run_recorded(sb, s, updater);
    log += "--- rerun\n" + r.syslogText();
    Outcome o = judge(sb, s, ref.before, want, finished, &ref.after, updater, r);
    bool ok = o.verdict == Verdict::Completed ||
              (rerun == Rerun::AsItComes && (o.verdict == Verdict::Restored || o.verdict == Verdict::Refused));
    if (!ok) {
        if (o.verdict != Verdict::Failed) {
            o.reason = "the rerun ended with " + std::to_string(o.status) + " (" + o.progress + ")";
            o.verdict = Verdict::Failed;
        }
        o.detail = log;
        return o;
    }
    if (rerun == Rerun::FailingThenClean) {
        o.verdict = Verdict::Restored;
    }
    return o;
}

Outcome fault(const Subject& s, const Reference& ref, const Point& point)
{
    std::unique_ptr<Sandbox> holder;
    Sandbox& sb = fresh(holder);
    std::string updater = s.build(sb);
    sb.flashFault(point.op, point.where, std::to_string(point.nth) + "-" + std::to_string(point.nth + 2));
    Result r = run_recorded(sb, s, updater);
    sb.clearFlashFaults();
    Outcome o = judge(sb, s, ref.before, ref.before, false, &ref.after, updater, r);
    if (o.verdict == Verdict::Failed) {
        o.detail = r.syslogText();
    }
    return o;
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
