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

#include "contain/processes.hpp"
#include "sandbox/untouched.hpp"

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

// The regular file at `path` opened for reading, or -1. Never through a
// link at its name, never a device or FIFO: what the judge reads is the
// appliance's, and a link there could name a device of this machine's that
// acts when opened (a watchdog arms).
int open_plain(const std::string& path)
{
    return regular_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// The digest a partition of `size` bytes has when it holds the file at
// `path` followed by erased flash.
std::string image_digest(const std::string& path, size_t size)
{
    int fd = open_plain(path);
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
std::string file_digest(const std::string& path, const struct stat& st)
{
    std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                      ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                      std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    static std::map<std::string, std::string> known;
    if (auto it = known.find(key); it != known.end()) {
        return it->second;
    }
    int fd = open_plain(path);
    if (fd < 0) {
        return "?";
    }
    std::string d = stream_digest(fd, 0, static_cast<size_t>(st.st_size));
    ::close(fd);
    known[key] = d;
    return d;
}

// Where the content of a digest ends: before its mode and owner, the last
// two words (a link's target may hold blanks).
size_t content_end(const std::string& digest)
{
    size_t owner = digest.rfind(' ');
    if (owner == std::string::npos || owner == 0) {
        return std::string::npos;
    }
    return digest.rfind(' ', owner - 1);
}

}  // namespace

std::string entry_digest(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "?";
    }
    char meta[64];
    std::snprintf(meta, sizeof meta, " %o %u:%u", static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid));
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return "link:" + fs::read_symlink(path, ec).string() + meta;
    }
    if (S_ISDIR(st.st_mode)) {
        return std::string("dir") + meta;
    }
    if (S_ISREG(st.st_mode)) {
        return file_digest(path, st) + meta;
    }
    return std::string("special") + meta;
}

std::map<std::string, std::string> tree(const std::string& root, const std::set<std::string>& skip)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // A link at the top is not followed: it would be walked as if it were
    // the appliance's own (a link to a directory of this machine's).
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        return out;
    }
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        std::string rel = path.substr(root.size() + (root.back() == '/' ? 0 : 1));
        if (skip.count(rel) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        out[rel] = entry_digest(path);
    }
    return out;
}

std::string content_of(const std::string& digest)
{
    return digest.substr(0, content_end(digest));
}

namespace {

// The mode and owner ("0:0") a digest ends with; false when it has none.
bool meta_of(const std::string& digest, unsigned long& mode, std::string& owner)
{
    size_t at = content_end(digest);
    if (at == std::string::npos) {
        return false;
    }
    std::istringstream in(digest.substr(at));
    return static_cast<bool>(in >> std::oct >> mode >> owner);
}

}  // namespace

std::string meta_words(const std::string& digest)
{
    unsigned long mode = 0;
    std::string owner;
    if (!meta_of(digest, mode, owner)) {
        return "no mode or owner";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04lo, owner %s", mode & 07777UL, owner.c_str());
    return buf;
}

bool made_by_update(const std::string& digest)
{
    unsigned long mode = 0;
    std::string owner;
    if (!meta_of(digest, mode, owner)) {
        return false;
    }
    // A link's own mode says nothing: only whose it is.
    bool link = (mode & S_IFMT) == S_IFLNK;
    return owner == "0:0" && (link || (mode & 022) == 0);
}

namespace {

// The tree of a file system on a block device of the sandbox; with
// `withTop`, its top directory too, as "".
std::map<std::string, std::string> device_tree(Sandbox& sb, const std::string& device, const std::string& under,
                                               bool withTop = false)
{
    const std::string mnt = "/.sweep/mnt";
    sb.mountDevice(device, mnt);
    std::map<std::string, std::string> t = tree(sb.host(mnt + under), {"lost+found"});
    if (withTop) {
        t[""] = entry_digest(sb.host(mnt + under));
    }
    sb.unmount(mnt);
    return t;
}

std::string base_name(const std::string& rel)
{
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

std::string join_list(const std::vector<std::string>& items, size_t max)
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

namespace {

std::string differ(const std::vector<std::string>& what)
{
    return join_list(what) + (what.size() == 1 ? " differs" : " differ");
}


// What failed, as the report names it (Outcome::failure).
constexpr const char* kTimeout = "timeout";
constexpr const char* kSignal = "signal";
constexpr const char* kNotCut = "not-cut";
constexpr const char* kExitStatus = "exit-status";
constexpr const char* kFlash = "flash";
constexpr const char* kFis = "fis";
constexpr const char* kEmmc = "emmc";
constexpr const char* kStaged = "staged";
constexpr const char* kVolume = "volume";
constexpr const char* kBackup = "backup";
constexpr const char* kPatch = "patch";
constexpr const char* kRecover = "recover";
constexpr const char* kDurability = "durability";
constexpr const char* kNotCompleted = "not-completed";
constexpr const char* kFailingRerunFinished = "failing-rerun-finished";
constexpr const char* kStep = "step";
constexpr const char* kLeftRunning = "left-running";

// One thing found wrong: what failed and why.
struct Finding {
    const char* failure = nullptr;
    std::string reason;
    explicit operator bool() const { return failure != nullptr; }
};

// A run, with what it left running (ended since, before anything is
// looked at: a process left behind could change it meanwhile).
struct Run : Result {
    std::string lingering;  // "" when nothing, else why the run fails
};

Run ended(Result r)
{
    Run run;
    static_cast<Result&>(run) = std::move(r);
    run.lingering = left_running_reason(left_running());
    end_left_running();
    return run;
}

std::vector<std::string> run_argv(const std::string& updater, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), args.begin(), args.end());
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

// An entry of the FIS directory, with its 256 bytes.
struct FisEntry {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
    std::string bytes;
};

constexpr size_t kFisEntry = 256;

std::vector<FisEntry> fis_entries(const std::string& dir)
{
    std::vector<FisEntry> out;
    for (size_t at = 0; at + kFisEntry <= dir.size() && static_cast<unsigned char>(dir[at]) != 0xFF; at += kFisEntry) {
        out.push_back({std::string(dir.data() + at, strnlen(dir.data() + at, 16)), le32(dir, at + 16),
                       le32(dir, at + 24), le32(dir, at + 32), dir.substr(at, kFisEntry)});
    }
    return out;
}

const FisEntry* fis_entry(const std::vector<FisEntry>& entries, const std::string& name)
{
    for (const FisEntry& e : entries) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// Whether two entries agree but for the place, size and data length the
// entry request rewrites.
bool same_but_extent(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        bool extent = (i >= 16 && i < 20) || (i >= 24 && i < 28) || (i >= 32 && i < 36);
        if (!extent && a[i] != b[i]) {
            return false;
        }
    }
    return true;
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
// The staged root archive, moved or unpacked, and its checksum file.
constexpr const char* kMovedArchive = "KestUpgrade.tar.gz";
constexpr const char* kUnpackedArchive = "KestUpgrade.tar";
// The patch's files that are no part of the recover patch (a directory is
// part of it only when it is the sas tool).
constexpr const char* kNotRecovered[] = {"hda1.tgz",     "indexdb.txz",  "kesthdpack_img.txz",
                                         "checksum.kest", "Kestrune.sig", "RedBoot.msys"};
constexpr const char* kSasTool = "sas_fw_upgrade_tool";

std::string top_of(const std::string& rel)
{
    return rel.substr(0, rel.find('/'));
}

// The subtree `top` (the entry itself and everything below it) of a tree.
std::map<std::string, std::string> subtree(const std::map<std::string, std::string>& t, const std::string& top)
{
    std::map<std::string, std::string> out;
    for (auto it = t.lower_bound(top); it != t.end() && top_of(it->first) == top; ++it) {
        out.insert(*it);
    }
    return out;
}

// The tree with its top `from` renamed `to`.
std::map<std::string, std::string> renamed(const std::map<std::string, std::string>& t, const std::string& from,
                                           const std::string& to)
{
    std::map<std::string, std::string> out;
    for (const auto& [rel, d] : subtree(t, from)) {
        out[to + rel.substr(from.size())] = d;
    }
    return out;
}

// Why the checksum file of `dir` does not verify the files it lists as
// the next boot verifies them (the CRC-32 and size of each, those of the
// tree `files`, and the sample, with its trailer's totals when it has
// one); "" when it does. `shown` is the directory's name in the answer.
std::string list_check(Sandbox& sb, const std::string& at, const std::map<std::string, std::string>& files,
                       const std::string& shown)
{
    auto path = [&shown](const std::string& name) { return shown.empty() ? name : shown + "/" + name; };
    const std::string list = path(KLIB_CKSUM_LIST);
    if (files.count(KLIB_CKSUM_LIST) == 0) {
        return "there is no " + list;
    }
    std::istringstream in(sb.read(at + "/" + KLIB_CKSUM_LIST));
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
            bool ok = t >> word >> a >> b >> c && word == "Kestcksum" && a == sizes && b == offsets && c == sums && any;
            return ok ? "" : list + " has a wrong trailer";
        }
        if (!(f >> crc >> size >> name >> field4 >> sum)) {
            return list + " has a malformed line";
        }
        auto it = files.find(name);
        if (it == files.end()) {
            return list + " lists " + name + ", which is missing";
        }
        if (content_of(it->second) != size + ":" + crc) {
            return path(name) + " does not match its line in " + list + " (size or CRC)";
        }
        int64_t offset = field4;
        int64_t sampled = 0;
        int64_t length = 0;
        const std::string staged = sb.host(at + "/" + name);
        struct stat st {};
        if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            KLIBCCksumSample(staged.c_str(), &offset, &sampled, &length) != 0 || sampled != sum) {
            return path(name) + " does not match the sample of its line in " + list;
        }
        sizes += length;
        offsets += field4;
        sums += sum;
        any = true;
    }
    return any ? "" : list + " lists nothing";
}

// Whether an entry the update staged or installed from the patch's
// `patch` is it: the same content, and the patch's mode and owner, or those
// of a file the update makes (a copy is root's and takes the umask).
bool from_patch(const std::string& patch, const std::string& staged)
{
    return content_of(patch) == content_of(staged) && (patch == staged || made_by_update(staged));
}

// Why a file the update made is not as it makes them: "" when it is.
std::string not_made(const std::string& shown, const std::string& digest)
{
    if (made_by_update(digest)) {
        return {};
    }
    return shown + " (" + meta_words(digest) + ") is not as the update makes its files: root's, writable by root alone";
}

std::string part_label(const Snapshot& snap, size_t n)
{
    return "mtd" + std::to_string(n) + " (" + snap.partitionNames[n] + ")";
}

// The patch's image for flash partition `part`, "" when the patch brings none.
std::string image_for(const Snapshot& origin, const std::string& part)
{
    for (const auto& [name, file] : kFlashImages) {
        if (part == name && origin.patch.count(file) != 0) {
            return file;
        }
    }
    return {};
}

// Where a partition that does not hold its image differs from it: ""
// unless the image's own bytes are all there and what differs lies past
// them (a failed erase leaves old data there); then those bytes, in words.
std::string past_image(Sandbox& sb, const std::string& imagePath, unsigned long long base, unsigned long long size)
{
    int chip = sb.open("/sim/flash.img", O_RDONLY);
    int image = open_plain(imagePath);
    struct stat st {};
    std::string words;
    if (chip >= 0 && image >= 0 && ::fstat(image, &st) == 0 && static_cast<unsigned long long>(st.st_size) < size) {
        auto length = static_cast<unsigned long long>(st.st_size);
        if (stream_digest(chip, static_cast<off_t>(base), length) == stream_digest(image, 0, length)) {
            unsigned long long first = size;
            unsigned long long last = 0;
            std::vector<unsigned char> buf(65536);
            for (unsigned long long at = length; at < size;) {
                ssize_t n = ::pread(chip, buf.data(), std::min<unsigned long long>(buf.size(), size - at),
                                    static_cast<off_t>(base + at));
                if (n <= 0) {
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[static_cast<size_t>(i)] != 0xFF) {
                        first = std::min(first, at + static_cast<unsigned long long>(i));
                        last = at + static_cast<unsigned long long>(i);
                    }
                }
                at += static_cast<unsigned long long>(n);
            }
            char text[256];
            std::snprintf(text, sizeof text,
                          "its image's %llu bytes are all there, but past its data length bytes 0x%llx to 0x%llx of "
                          "the partition are not erased flash",
                          length, first, last);
            words = first < size ? text : "";
        }
    }
    for (int fd : {chip, image}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return words;
}

// The whole chip after a run that installed the patch: each partition the
// patch has an image for holds it and its FIS entry records it; every
// other partition, every other FIS entry, the rest of the FIS directory
// block and the chip outside the partitions are as before. Fills `states`.
Finding judge_flash(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                    std::vector<PartitionState>& states)
{
    states.clear();
    auto table = table_of(have);
    auto oldTable = table_of(origin);
    std::vector<FisEntry> fis = fis_entries(have.fisDirectory);
    std::vector<FisEntry> oldFis = fis_entries(origin.fisDirectory);
    std::vector<std::string> notImage;
    std::vector<std::string> pastImage;
    std::vector<std::string> notBefore;
    std::vector<std::string> entries;
    std::set<std::string> recorded;  // partitions whose FIS entry records a new image
    for (size_t n = 0; n < have.partitionNames.size(); ++n) {
        const std::string& name = have.partitionNames[n];
        PartitionState st{name, static_cast<int>(n), "differs", false, false};
        auto it = std::find(origin.partitionNames.begin(), origin.partitionNames.end(), name);
        size_t k = static_cast<size_t>(it - origin.partitionNames.begin());
        bool known = it != origin.partitionNames.end();
        if (known) {
            st.moved = oldTable[k].first != table[n].first;
            st.resized = oldTable[k].second != table[n].second;
        }
        bool same = known && origin.partitions[k] == have.partitions[n] && !st.moved && !st.resized;
        if (name == "FIS directory") {
            st.state = same ? "unchanged" : "entries";
            states.push_back(st);
            continue;
        }
        const FisEntry* e = fis_entry(fis, name);
        const FisEntry* old = fis_entry(oldFis, name);
        bool entrySame = (e == nullptr && old == nullptr) || (e != nullptr && old != nullptr && e->bytes == old->bytes);
        std::string file = image_for(origin, name);
        if (!file.empty()) {
            std::string path = sb.host(s.patchDir + "/" + file);
            std::error_code ec;
            auto imageSize = fs::file_size(path, ec);
            bool holds = have.partitions[n] == image_digest(path, table[n].second);
            bool records = e != nullptr && e->base == table[n].first && e->size == table[n].second &&
                           !ec && e->length == imageSize;
            if (holds && records) {
                st.state = "image";
                recorded.insert(name);
            } else if (holds && same && entrySame) {
                st.state = "image";  // it held the image already and was left alone
            } else if (!holds) {
                std::string past = past_image(sb, path, table[n].first, table[n].second);
                (past.empty() ? notImage : pastImage).push_back(part_label(have, n) + (past.empty() ? "" : ": " + past));
            } else {
                entries.push_back("the FIS entry of " + name + " does not record its image");
            }
        } else if (same && entrySame) {
            st.state = "unchanged";
        } else if (!same) {
            notBefore.push_back(part_label(have, n));
        }  // else its entry differs, which the FIS directory's comparison says
        states.push_back(st);
    }
    if (have.partitionNames != origin.partitionNames) {
        return {kFlash, "the flash's partitions are " + join_list(have.partitionNames, 8) + ", before the run " +
                            join_list(origin.partitionNames, 8)};
    }
    if (!notImage.empty()) {
        return {kFlash, differ(notImage) + " from the patch's image"};
    }
    if (!pastImage.empty()) {
        return {kFlash, join_list(pastImage)};
    }
    if (!notBefore.empty()) {
        return {kFlash, differ(notBefore) + " from before the run"};
    }
    if (fis.size() != oldFis.size()) {
        return {kFis, "the FIS directory has " + std::to_string(fis.size()) + " entries, before the run " +
                          std::to_string(oldFis.size())};
    }
    for (size_t i = 0; i < fis.size(); ++i) {
        bool ok = fis[i].name == oldFis[i].name && (recorded.count(fis[i].name) != 0
                                                        ? same_but_extent(fis[i].bytes, oldFis[i].bytes)
                                                        : fis[i].bytes == oldFis[i].bytes);
        if (!ok) {
            entries.push_back("the FIS entry of " + (oldFis[i].name.empty() ? "#" + std::to_string(i) : oldFis[i].name) +
                              " differs from before the run");
        }
    }
    size_t used = fis.size() * kFisEntry;
    if (have.fisDirectory.size() != origin.fisDirectory.size() ||
        have.fisDirectory.compare(used, std::string::npos, origin.fisDirectory, used, std::string::npos) != 0) {
        entries.push_back("the FIS directory past its entries differs from before the run");
    }
    if (!entries.empty()) {
        for (PartitionState& st : states) {
            st.state = st.name == "FIS directory" ? "differs" : st.state;
        }
        return {kFis, join_list(entries)};
    }
    if (have.outside != origin.outside) {
        return {kFlash, "the flash outside its partitions differs from before the run"};
    }
    return {};
}

// The eMMC boot partition after a run that installed the patch: exactly
// the files it held, with the patch's boot images, and a checksum file
// that verifies them.
Finding judge_emmc(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have)
{
    if (s.emmcDevice.empty()) {
        return {};
    }
    std::map<std::string, std::string> want = origin.emmc;
    std::set<std::string> installed;
    for (const char* name : kBootImages) {
        if (auto it = origin.patch.find(name); it != origin.patch.end()) {
            want[name] = it->second;
            installed.insert(name);
        }
    }
    want[KLIB_CKSUM_LIST] = "";
    auto list = [](const std::string& rel) { return rel == KLIB_CKSUM_LIST; };
    auto same = [&installed](const std::string& name, const std::string& w, const std::string& h) {
        return installed.count(name) != 0 ? from_patch(w, h) : w == h;
    };
    if (auto d = tree_diff(want, have.emmc, list, same); !d.empty()) {
        std::vector<std::string> stray;
        for (const std::string& line : d) {
            if (line[0] == '+') {
                stray.push_back(line.substr(2));
            }
        }
        if (!stray.empty()) {
            return {kEmmc, "the eMMC boot partition holds " + join_list(stray) +
                               ", which the update does not install"};
        }
        return {kEmmc, "the eMMC boot files (" + join_list(d) + ") differ from the patch's and those installed before"};
    }
    const std::string mnt = "/.sweep/mnt";
    sb.mountDevice(s.emmcDevice, mnt);
    std::string why = list_check(sb, mnt, have.emmc, "");
    sb.unmount(mnt);
    if (!why.empty()) {
        return {kEmmc, "the eMMC boot files do not verify: " + why};
    }
    if (std::string why = not_made(std::string("the eMMC boot partition's ") + KLIB_CKSUM_LIST,
                                   have.emmc.at(KLIB_CKSUM_LIST));
        !why.empty()) {
        return {kEmmc, why};
    }
    return {};
}

// Whether a name at the top of the upgrade volume is one staging makes.
bool staging_name(const std::string& rel)
{
    std::string top = top_of(rel);
    if (top == kMovedArchive || top == kUnpackedArchive || top == KLIB_CKSUM_LIST) {
        return true;
    }
    return std::any_of(std::begin(kPayload), std::end(kPayload),
                       [&](const auto& p) { return top == p.second; });
}

std::map<std::string, std::string> without_staging(const std::map<std::string, std::string>& t)
{
    std::map<std::string, std::string> out;
    for (const auto& entry : t) {
        if (!staging_name(entry.first)) {
            out.insert(entry);
        }
    }
    return out;
}

// The upgrade volume after a run that installed the patch: what it held
// stays as it was; the archive (moved or unpacked) with a checksum file
// that verifies it, and the payload, are staged, nothing else; no
// kestb@ckup is left unless there was one.
Finding judge_volume(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have)
{
    if (auto d = tree_diff(without_staging(origin.volume), without_staging(have.volume)); !d.empty()) {
        return {kVolume, "the upgrade volume (" + join_list(d) + ") differs from before the run"};
    }
    std::map<std::string, std::string> want;
    if (auto archive = origin.patch.find("hda1.tgz"); archive != origin.patch.end()) {
        bool moved = have.volume.count(kMovedArchive) != 0;
        bool unpacked = have.volume.count(kUnpackedArchive) != 0;
        if (!moved && !unpacked) {
            return {kStaged, std::string("nothing is staged: no ") + kUnpackedArchive + " or " + kMovedArchive + " on " +
                                 s.volume};
        }
        if (moved && unpacked) {
            return {kStaged, std::string("both ") + kUnpackedArchive + " and " + kMovedArchive + " are staged"};
        }
        if (moved && content_of(have.volume.at(kMovedArchive)) != content_of(archive->second)) {
            return {kStaged, std::string("the staged ") + kMovedArchive + " differs from the patch's hda1.tgz"};
        }
        if (moved && !from_patch(archive->second, have.volume.at(kMovedArchive))) {
            return {kStaged, s.volume + "/" + kMovedArchive + " (" + meta_words(have.volume.at(kMovedArchive)) +
                                 ") has neither the mode and owner of the patch's hda1.tgz (" +
                                 meta_words(archive->second) + ") nor those of a file the update makes"};
        }
        if (std::string why = list_check(sb, s.volume, have.volume, s.volume); !why.empty()) {
            return {kStaged, "the staged archive does not verify: " + why};
        }
        // The unpacked archive and the checksum file are the update's own.
        std::vector<const char*> made = {KLIB_CKSUM_LIST};
        if (unpacked) {
            made.push_back(kUnpackedArchive);
        }
        for (const char* name : made) {
            if (std::string why = not_made(s.volume + "/" + name, have.volume.at(name)); !why.empty()) {
                return {kStaged, "the staged " + why};
            }
        }
        want[moved ? kMovedArchive : kUnpackedArchive] = have.volume.at(moved ? kMovedArchive : kUnpackedArchive);
        want[KLIB_CKSUM_LIST] = have.volume.at(KLIB_CKSUM_LIST);
    }
    for (const auto& [from, to] : kPayload) {
        std::map<std::string, std::string> payload = renamed(origin.patch, from, to);
        auto staged = [](const std::string&, const std::string& w, const std::string& h) { return from_patch(w, h); };
        if (auto d = tree_diff(payload, subtree(have.volume, to), {}, staged); !d.empty() && !payload.empty()) {
            return {kStaged, s.volume + "/" + to + " (" + join_list(d) + ") differs from the patch's " + from};
        }
        // What is compared below is what was staged, as staged.
        for (const auto& [rel, d] : payload) {
            auto it = have.volume.find(rel);
            want[rel] = it != have.volume.end() ? it->second : d;
        }
    }
    // What an earlier update staged and this patch does not stage again stays.
    std::set<std::string> tops;
    for (const auto& entry : want) {
        tops.insert(top_of(entry.first));
    }
    for (const auto& entry : origin.volume) {
        if (staging_name(entry.first) && tops.count(top_of(entry.first)) == 0) {
            want.insert(entry);
        }
    }
    std::map<std::string, std::string> staged;
    for (const auto& entry : have.volume) {
        if (staging_name(entry.first)) {
            staged.insert(entry);
        }
    }
    if (auto d = tree_diff(want, staged); !d.empty()) {
        return {kStaged, "the staged files (" + join_list(d) + ") are not what the patch stages"};
    }
    if (have.hasBootBackup && !origin.hasBootBackup) {
        return {kBackup, s.volume + "/kestb@ckup or /.kest.record is left behind"};
    }
    return {};
}

// The patch directory after a run that installed it: as it came, less the
// payload staging moved.
Finding judge_patch(const Snapshot& origin, const Snapshot& have)
{
    std::map<std::string, std::string> want = origin.patch;
    auto drop = [&want](const std::string& top) {
        for (auto it = want.lower_bound(top); it != want.end() && top_of(it->first) == top;) {
            it = want.erase(it);
        }
    };
    if (have.volume.count(kMovedArchive) != 0 && origin.volume.count(kMovedArchive) == 0) {
        drop("hda1.tgz");
    }
    for (const auto& [from, to] : kPayload) {
        // The sas tool is moved, or copied when the patch keeps it.
        if (std::string(from) != kSasTool || have.patch.count(from) == 0) {
            drop(from);
        }
    }
    if (auto d = tree_diff(want, have.patch); !d.empty()) {
        return {kPatch, "the patch directory (" + join_list(d) + ") differs from the patch less its moved payload"};
    }
    return {};
}

// The recover patch after a run that installed the patch: exactly the
// patch's system files in /.kest/patch, and -a passes on it.
Finding judge_recover(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                      const std::string& updater)
{
    if (s.systemDevice.empty() || !sb.exists(s.systemDevice)) {
        return {};
    }
    const std::string list = "patch/" + std::string(KLIB_CKSUM_LIST);
    std::map<std::string, std::string> want = {{"patch", "dir"}, {list, ""}};
    for (const auto& [rel, d] : origin.patch) {
        std::string top = top_of(rel);
        bool file = rel == top && content_of(d) != "dir" &&
                    std::none_of(std::begin(kNotRecovered), std::end(kNotRecovered),
                                 [&top](const char* n) { return top == n; });
        bool sas = top == kSasTool && content_of(origin.patch.at(top)) == "dir";
        if (file || sas) {
            want["patch/" + rel] = d;
        }
    }
    if (have.recover.count("patch") == 0) {
        return {kRecover, "no recover patch: /.kest/patch is missing"};
    }
    auto isList = [&list](const std::string& rel) { return rel == list; };
    // The directory and the list are the update's own making; the rest
    // copies of the patch's files.
    auto same = [&list](const std::string& rel, const std::string& w, const std::string& h) {
        if (rel == "patch" || rel == list) {
            return content_of(w) == content_of(h) && made_by_update(h);
        }
        return from_patch(w, h);
    };
    if (auto d = tree_diff(want, have.recover, isList, same); !d.empty()) {
        return {kRecover, "the recover patch (/.kest: " + join_list(d) + ") differs from the patch's system files"};
    }
    if (std::string why = not_made("/.kest/" + list, have.recover.at(list)); !why.empty()) {
        return {kRecover, "the recover patch's " + why};
    }
    const std::string mnt = "/.sweep/recover";
    sb.mountDevice(s.systemDevice, mnt);
    Run a = ended(sb.run({updater, "-a", mnt}));
    sb.unmount(mnt);
    if (!a.lingering.empty()) {
        return {kLeftRunning, "-a: " + a.lingering};
    }
    if (a.status != 0) {
        return {kRecover, "-a fails on the recover patch (" + std::to_string(a.status) + ")"};
    }
    return {};
}

// Whether the appliance holds the patch, whole: "" when it does.
Finding applied(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                const std::string& updater, std::vector<PartitionState>& states)
{
    if (Finding f = judge_flash(sb, s, origin, have, states)) {
        return f;
    }
    if (Finding f = judge_emmc(sb, s, origin, have)) {
        return f;
    }
    if (Finding f = judge_volume(sb, s, origin, have)) {
        return f;
    }
    if (Finding f = judge_patch(origin, have)) {
        return f;
    }
    return judge_recover(sb, s, origin, have, updater);
}

// Whether the appliance is `want` again: what differs, if anything. A
// checksum file of the volume is compared by name only when `sampled`
// (its sample offsets differ from run to run).
Finding same_as(const Snapshot& want, const Snapshot& have, bool sampled)
{
    std::vector<std::string> flash;
    for (size_t n = 0; n < want.partitions.size(); ++n) {
        if (n >= have.partitions.size() || want.partitions[n] != have.partitions[n]) {
            flash.push_back(part_label(want, n));
        }
    }
    if (want.geometry != have.geometry) {
        flash.push_back("the partition table");
    }
    if (want.outside != have.outside) {
        flash.push_back("the flash outside the partitions");
    }
    if (!flash.empty()) {
        return {kFlash, differ(flash)};
    }
    auto sums = [sampled](const std::string& rel) { return sampled && base_name(rel) == KLIB_CKSUM_LIST; };
    struct Part {
        const char* failure;
        const char* what;
        const std::map<std::string, std::string>& want;
        const std::map<std::string, std::string>& have;
    };
    for (const Part& p : {Part{kEmmc, "the eMMC boot files", want.emmc, have.emmc},
                          Part{kPatch, "the patch directory", want.patch, have.patch},
                          Part{kVolume, "the upgrade volume", want.volume, have.volume},
                          Part{kBackup, "kestb@ckup", want.bootBackup, have.bootBackup},
                          Part{kRecover, "the recover patch (/.kest)", want.recover, have.recover}}) {
        if (auto d = tree_diff(p.want, p.have, sums); !d.empty()) {
            return {p.failure, std::string(p.what) + " (" + join_list(d) + ")" + (d.size() == 1 ? " differs" : " differ")};
        }
    }
    if (want.hasBootBackup != have.hasBootBackup) {
        return {kBackup, std::string("kestb@ckup ") + (have.hasBootBackup ? "is left behind" : "is gone")};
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
    std::vector<std::string> patterns = trusted_names(s);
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

bool success_record(const std::string& progress)
{
    return progress.rfind("R:0:", 0) == 0 || progress.rfind("S:0:", 0) == 0;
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
    Run r = ended(sb.run(run_argv(updater, s.args), opts));
    sb.cutOff();
    return r;
}

// What a run is judged against.
struct Against {
    const Snapshot& origin;     // the appliance with the patch before any run
    const Snapshot& want;       // what a failing run must leave: `origin`, or the finished update
    bool finished;              // `want` is the finished update
    const Snapshot* after;      // the appliance after the clean run, when known
    const Snapshot& untouched;  // what no run may change, as it was before this one
};

Outcome failed(Outcome o, const Finding& f)
{
    o.verdict = Verdict::Failed;
    o.failure = f.failure;
    o.reason = f.reason;
    return o;
}

// Judges one run; `recorded` when the power-cut log is the run's own.
Outcome judge(Sandbox& sb, const Subject& s, const Against& a, const std::string& updater, const Run& r,
              bool recorded, Snapshot* left = nullptr)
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
    if (Trespass t = trespass(a.untouched, have)) {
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
    Finding notApplied = applied(sb, s, a.origin, have, updater, o.partitions);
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

Sandbox& fresh(std::unique_ptr<Sandbox>& holder)
{
    adopt_orphans();
    holder = std::make_unique<Sandbox>();
    holder->powerCuts();
    return *holder;
}

// Runs the front end's steps; a step the front end would not go on after.
Finding run_steps(Sandbox& sb, const Subject& s, const std::vector<Step>& steps, const std::string& updater,
                  std::vector<std::string>* record, std::string& log)
{
    for (const Step& step : steps) {
        RunOptions opts;
        opts.timeout = s.timeout;
        Run r = ended(sb.run(run_argv(updater, step.args), opts));
        log += "--- " + step.label + "\n" + r.syslogText();
        if (record != nullptr) {
            record->push_back(step.label + ": exit " + std::to_string(r.status));
        }
        if (!r.lingering.empty()) {
            return {kLeftRunning, step.label + ": " + r.lingering};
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
    for (const std::string& line : lines_of(text)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            out[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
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

std::string Point::label() const
{
    return op + " " + where + " #" + std::to_string(nth) + "/" + std::to_string(of);
}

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

std::function<void(Sandbox&)> flash_failure(const std::string& op, const std::string& device)
{
    return [op, device](Sandbox& sb) { sb.flashFault(op, device, "1-3"); };
}

std::string last_written(const std::string& flashCalls)
{
    std::string device;
    for (const auto& [op, where] : flash_requests(flashCalls)) {
        if (op == "write" && where != "*") {
            device = where;
        }
    }
    return device;
}

std::vector<CutCase> cut_cases(const std::vector<Point>& points, bool failingEach)
{
    std::vector<CutCase> out;
    for (size_t i = 0; i < points.size(); ++i) {
        out.push_back({points[i], false});
        if (failingEach || i % 2 == 0) {
            out.push_back({points[i], true});
        }
    }
    return out;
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

std::vector<std::string> tree_diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& have,
                                   const std::function<bool(const std::string&)>& skip,
                                   const std::function<bool(const std::string&, const std::string&,
                                                            const std::string&)>& same)
{
    std::vector<std::string> out;
    for (const auto& [name, d] : want) {
        auto it = have.find(name);
        if (it == have.end()) {
            out.push_back("- " + name);
        } else if (!(same ? same(name, d, it->second) : it->second == d) && !(skip && skip(name))) {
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

std::vector<std::string> trusted_names(const Subject& s)
{
    if (!s.trusted.empty()) {
        return s.trusted;
    }
    return {s.patchDir + "/*", s.volume + "/*", "/tmpRoot/*", "*/bootmnt/*"};
}

Snapshot snapshot(Sandbox& sb, const Subject& s)
{
    Snapshot snap;
    std::istringstream table(sb.read("/sim/mtd.tab"));
    int number = 0;
    unsigned long long offset = 0;
    unsigned long long size = 0;
    int locked = 0;
    std::vector<std::pair<unsigned long long, unsigned long long>> extents;
    int chip = sb.open("/sim/flash.img", O_RDONLY);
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
        extents.emplace_back(offset, offset + size);
    }
    if (chip >= 0) {
        struct stat st {};
        unsigned long long end = ::fstat(chip, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
        std::sort(extents.begin(), extents.end());
        unsigned long long at = 0;
        extents.emplace_back(end, end);
        for (const auto& [from, to] : extents) {
            if (from > at) {
                snap.outside += std::to_string(at) + "+" + stream_digest(chip, static_cast<off_t>(at), from - at) + " ";
            }
            at = std::max(at, to);
        }
        ::close(chip);
    }
    if (!s.emmcDevice.empty()) {
        snap.emmc = device_tree(sb, s.emmcDevice, "");
    }
    snap.patch = tree(sb.host(s.patchDir));
    std::string patchRel = fs::path(s.patchDir).lexically_relative(s.volume).string();
    snap.volume = tree(sb.host(s.volume), {patchRel, "kestb@ckup"});
    // The record's pointer on the system's root belongs to the record.
    snap.hasBootBackup = sb.exists(s.volume + "/kestb@ckup") || sb.exists("/.kest.record");
    snap.bootBackup = tree(sb.host(s.volume + "/kestb@ckup"));
    if (!s.systemDevice.empty() && sb.exists(s.systemDevice)) {
        // One walk of the whole file system: /.kest is the recover patch's
        // (the update writes there only: the patch, its builds beside it
        // and the earlier one it keeps while replacing it), the rest no run
        // may change.
        for (auto& [rel, d] : device_tree(sb, s.systemDevice, "", true)) {
            if (rel.rfind(".kest/", 0) == 0) {
                snap.recover[rel.substr(6)] = std::move(d);
            } else if (rel != ".kest") {
                snap.system["/" + rel] = std::move(d);
            }
        }
    }
    snap.volumes = other_volumes(sb, s);
    snap.etc = running_etc(sb);
    return snap;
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
    ref.clean = judge(sb, s, {ref.before, ref.before, false, nullptr, ref.before}, updater, r, true, &ref.after);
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
    ref.clean.detail = log;
    return ref;
}

Outcome cut(const Subject& s, const Reference& ref, const Point& point, const Rerun& rerun)
{
    std::unique_ptr<Sandbox> holder;
    Sandbox& sb = fresh(holder);
    std::string updater = s.build(sb);
    std::string log;
    run_steps(sb, s, s.before, updater, nullptr, log);
    if (point.flash) {
        sb.flashFault(point.op, point.where, static_cast<int>(point.nth));
    } else {
        sb.cutAt(point.op, point.nth, point.where);
    }
    std::vector<std::string> mounts = sb.mountPoints();
    RunOptions opts;
    opts.timeout = s.timeout;
    Result killed = sb.run(run_argv(updater, s.args), opts);
    // The cut takes every process of the appliance, whatever it left.
    end_left_running();
    sb.cutOff();
    if (sb.exists("/sim/faults")) {
        sb.clearFlashFaults();
    }
    log += killed.syslogText();
    if (killed.status != -9) {
        Outcome o;
        o.status = killed.status;
        o.progress = killed.progress;
        o.message = killed.message;
        if (killed.status == 0) {
            o.verdict = Verdict::NotReached;
        } else {
            o = failed(o, {kNotCut, "the run was not cut: it ended with " + std::to_string(killed.status)});
        }
        o.detail = log;
        return o;
    }
    // Cut after the run had retired its record (just before it reports
    // success, or after): the update is done, and a rerun starts from the
    // finished update.
    bool finished = (success_record(killed.progress) || killed.progress.rfind("C:100:", 0) == 0) &&
                    !unfinished_mark(sb, s);
    sb.powerCut(mounts);
    // What comes between (a reboot installs the new VERSION) is no run's
    // doing: the reruns are held to what it left of the volumes and /etc.
    // It never writes the system partition, whose mount a case need not
    // pay for again.
    Snapshot untouched;
    if (rerun.between) {
        rerun.between(sb, finished);
        untouched.system = ref.before.system;
        untouched.volumes = other_volumes(sb, s);
        untouched.etc = running_etc(sb);
    }
    Against against{ref.before, finished ? ref.after : ref.before, finished, &ref.after,
                    rerun.between ? untouched : ref.before};
    if (rerun.then == Rerun::Then::FailingThenClean) {
        if (rerun.fail) {
            rerun.fail(sb);
        }
        Run r = run_recorded(sb, s, updater);
        log += "--- failing rerun\n" + r.syslogText();
        if (sb.exists("/sim/faults")) {
            sb.clearFlashFaults();
        }
        Outcome o = judge(sb, s, against, updater, r, true);
        bool done = o.verdict == Verdict::Completed || o.verdict == Verdict::CompletedWithExit;
        if (o.verdict == Verdict::Failed || (done && !finished)) {
            if (o.verdict != Verdict::Failed) {
                o = failed(o, {kFailingRerunFinished, "the rerun that should fail finished the update"});
            }
            o.detail = log;
            return o;
        }
    }
    Run r = run_recorded(sb, s, updater);
    log += "--- rerun\n" + r.syslogText();
    Outcome o = judge(sb, s, against, updater, r, true);
    // After a cut that came once the update had finished, a rerun may
    // rightly refuse (the appliance installed the new system meanwhile):
    // the judge has found the finished update left as it was.
    bool ok = o.verdict == Verdict::Completed || (o.verdict == Verdict::CompletedWithExit && o.allowed) ||
              (finished && o.verdict == Verdict::Refused) ||
              (rerun.then == Rerun::Then::AsItComes &&
               (o.verdict == Verdict::Restored || o.verdict == Verdict::Refused));
    if (!ok) {
        if (o.verdict != Verdict::Failed) {
            o = failed(o, {kNotCompleted, "the rerun ended " + verdict_name(o.verdict, o.status) + " with exit " +
                                              std::to_string(o.status) + " [" + o.progress + "]"});
        }
        o.detail = log;
        return o;
    }
    if (rerun.then == Rerun::Then::FailingThenClean) {
        o.verdict = Verdict::Restored;
    }
    return o;
}

Outcome fault(const Subject& s, const Reference& ref, const Point& point)
{
    std::unique_ptr<Sandbox> holder;
    Sandbox& sb = fresh(holder);
    std::string updater = s.build(sb);
    std::string log;
    run_steps(sb, s, s.before, updater, nullptr, log);
    sb.flashFault(point.op, point.where, std::to_string(point.nth) + "-" + std::to_string(point.nth + 2));
    Run r = run_recorded(sb, s, updater);
    sb.clearFlashFaults();
    Outcome o = judge(sb, s, {ref.before, ref.before, false, &ref.after, ref.before}, updater, r, true);
    if (!o.passes()) {
        o.detail = log + r.syslogText();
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
    auto parent = [](const std::string& path) { return fs::path(path).parent_path().string(); };
    // A sync that makes the entries of `dir` durable: an fsync of the
    // directory, a sync, or the unmount of a file system below which it lies.
    auto syncs = [](const Event& e, const std::string& dir) {
        return (e.op == "fsync" && e.path == dir) || e.op == "sync" ||
               (e.op == "umount" && (dir == e.path || dir.rfind(e.path + "/", 0) == 0));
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
        // The directory must be synced before anything elsewhere that a
        // later boot or run would read as coming after the rename.
        std::string dir = parent(e.path);
        size_t syncedAt = events.size();
        size_t relying = events.size();
        for (size_t k = i + 1; k < events.size(); ++k) {
            const Event& x = events[k];
            if (syncs(x, dir)) {
                syncedAt = k;
                break;
            }
            bool change = x.op != "fsync" && x.op != "sync" && x.op != "umount";
            if (relying == events.size() && change && is_trusted(x.path) && parent(x.path) != dir) {
                relying = k;
            }
        }
        std::string what;
        if (!synced) {
            what += " " + e.from + " was not synced first;";
        }
        if (syncedAt == events.size()) {
            what += " its directory " + dir + " was not synced after";
        } else if (relying < syncedAt) {
            what += " its directory " + dir + " was not synced before " + events[relying].op + " " +
                    events[relying].path + ", which relies on it";
        }
        if (!what.empty()) {
            if (what.back() == ';') {
                what.pop_back();
            }
            out.push_back("rename " + e.from + " -> " + e.path + ":" + what);
        }
    }
    if (checked != nullptr) {
        *checked = count;
    }
    return out;
}

}  // namespace sandbox::sweep
