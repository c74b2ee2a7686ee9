#include "judge/untouched.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "base/text.hpp"
#include "judge/compare.hpp"
#include "judge/digest.hpp"
#include "sandbox/sandbox.hpp"

namespace fs = std::filesystem;

namespace sandbox::sweep {

using kestsim::join_list;

namespace {

// What the update may write on the running root: its volatile files
// (/tmp and /run, memory file systems a boot empties, left out whole);
// the mount point of the system partition (/tmpRoot, the directory alone:
// what lies below it is compared), its log, the peer's disk information
// the cluster hook keeps, and the temporary files of the record's pointer
// (/.kest.record, compared with the record) that a cut before their rename
// leaves (entries a run may add, change or remove). It only reads /etc and
// /etc.defaults: the new VERSION is installed by the boot of the new
// system (reboot_into_patch stands in for it, between runs, never during
// one), and its other files go to the volume and the system partition's
// /.kest.
constexpr std::string_view kVolatile[] = {"tmp", "run"};
constexpr const char* kUpdateWrites[] = {"/tmpRoot", "/var/log/kestupdate.log", "/var/lib/ha/info_hd.remote",
                                         "/.kest.record.kest-new.*"};
// Compared elsewhere: the record's pointer (with kestb@ckup), the volumes
// (every top name volumeN, and the upgrade volume and the patch directory
// wherever they are), the disks' images (through their file systems)
// and the flash's state (/sim). Not the appliance's: this machine's
// programs, libraries, device nodes and processes bound in read-only; the
// simulation's own libraries, the controls and log of its stand-in tools,
// the judge's mount points, the eMMC's content before it was made.
constexpr std::string_view kComparedElsewhere[] = {".kest.record", ".images", "sim"};
constexpr std::string_view kNotTheAppliances[] = {
    "usr",       "bin",      "sbin",        "lib",        "lib32",    "lib64",    "libx32",     "proc/.host",
    "dev/null",  "dev/zero", "dev/urandom", "dev/random", "dev/full", "fake",     ".sweep",     ".boot-content",
    ".usr-upper", ".usr-work", ".usr-overlay/lib/kest-sim", "var/log/fake-tools.log"};

constexpr const char* kOtherVolume = "other-volume";
constexpr const char* kSystemPartition = "system-partition";
constexpr const char* kEtc = "etc";
constexpr const char* kRunningRoot = "running-root";

bool update_writes(const std::string& path)
{
    return std::any_of(std::begin(kUpdateWrites), std::end(kUpdateWrites),
                       [&path](const char* p) { return ::fnmatch(p, path.c_str(), FNM_PATHNAME) == 0; });
}

bool in_configuration(const std::string& path)
{
    for (const char* dir : {"/etc", "/etc.defaults"}) {
        size_t n = std::strlen(dir);
        if (path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/')) {
            return true;
        }
    }
    return false;
}

// "- /volume2/photos/cat.jpg" and the like, with what changed of an entry
// that is still there, for the reason; only the paths `keep` takes.
std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& have,
                                     const std::function<bool(const std::string&)>& keep = {})
{
    std::vector<std::string> out;
    for (std::string& line : described_diff(before, have)) {
        size_t end = line[0] == '~' ? line.find(" (", 2) : std::string::npos;
        if (!keep || keep(line.substr(2, end == std::string::npos ? std::string::npos : end - 2))) {
            out.push_back(std::move(line));
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> other_volumes(Sandbox& sb, const Subject& s)
{
    std::map<std::string, std::string> out;
    static const std::regex volume("volume[0-9]+");
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(sb.host("/"), ec)) {
        std::string name = e.path().filename().string();
        std::string path = "/" + name;
        if (!std::regex_match(name, volume) || path == s.volume || !e.is_directory(ec)) {
            continue;
        }
        std::set<std::string> skip;
        if (s.patchDir.rfind(path + "/", 0) == 0) {
            skip.insert(s.patchDir.substr(path.size() + 1));
        }
        out[path] = entry_digest(e.path().string());  // its own mode and owner; gone, it shows as such
        for (auto& [rel, d] : tree(e.path().string(), skip)) {
            out[path + "/" + rel] = std::move(d);
        }
    }
    return out;
}

std::map<std::string, std::string> running_root(Sandbox& sb, const Subject& s)
{
    std::set<std::string> skip(std::begin(kVolatile), std::end(kVolatile));
    // The upgrade volume and the patch, wherever they lie, are compared
    // as such.
    for (const std::string& own : {s.volume, s.patchDir}) {
        skip.insert(own.substr(own.find_first_not_of('/')));
    }
    skip.insert(std::begin(kComparedElsewhere), std::end(kComparedElsewhere));
    skip.insert(std::begin(kNotTheAppliances), std::end(kNotTheAppliances));
    static const std::regex volume("volume[0-9]+");
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(sb.host("/"), ec)) {
        if (std::string name = e.path().filename().string(); std::regex_match(name, volume)) {
            skip.insert(name);
        }
    }
    std::map<std::string, std::string> out;
    out["/"] = entry_digest(sb.host("/"));
    for (auto& [rel, d] : tree(sb.host("/"), skip)) {
        out["/" + rel] = std::move(d);
    }
    return out;
}

Trespass trespass(const Snapshot& before, const Snapshot& have)
{
    if (auto d = differences(before.volumes, have.volumes); !d.empty()) {
        return {kOtherVolume, "a volume the update does not use (" + join_list(d) + ") differs from before the run"};
    }
    if (auto d = differences(before.system, have.system); !d.empty()) {
        return {kSystemPartition,
                "the system partition outside /.kest (" + join_list(d) + ") differs from before the run"};
    }
    auto configuration = [](const std::string& p) { return in_configuration(p) && !update_writes(p); };
    auto rest = [](const std::string& p) { return !in_configuration(p) && !update_writes(p); };
    if (auto d = differences(before.root, have.root, configuration); !d.empty()) {
        return {kEtc, "the running system's configuration (" + join_list(d) + ") differs from before the run"};
    }
    if (auto d = differences(before.root, have.root, rest); !d.empty()) {
        return {kRunningRoot, "the running system's root (" + join_list(d) + ") differs from before the run"};
    }
    return {};
}

Finding judge_step(const Snapshot& before, const Snapshot& have)
{
    if (Trespass t = trespass(before, have)) {
        return t;
    }
    if (Finding f = same_as(before, have, false)) {
        f.reason += " from before it";
        return f;
    }
    return {};
}

}  // namespace sandbox::sweep
