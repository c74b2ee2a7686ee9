#include "judge/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "format/mtd_table.hpp"
#include "format/state.hpp"
#include "judge/digest.hpp"
#include "judge/untouched.hpp"

namespace fs = std::filesystem;
namespace state = kestsim::state;

namespace sandbox::sweep {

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

}  // namespace

Snapshot snapshot(Sandbox& sb, const Subject& s)
{
    Snapshot snap;
    std::vector<std::pair<unsigned long long, unsigned long long>> extents;
    std::vector<kestsim::MtdPartition> table = kestsim::parse_mtd_table(sb.read(state::kTable));
    int chip = sb.open(state::kChip, O_RDONLY);
    for (const kestsim::MtdPartition& p : chip >= 0 ? table : std::vector<kestsim::MtdPartition>{}) {
        std::string name = sb.read(state::mtd_name_path(p.number));
        while (!name.empty() && name.back() == '\n') {
            name.pop_back();
        }
        snap.partitionNames.push_back(name);
        snap.partitions.push_back(stream_digest(chip, static_cast<off_t>(p.offset), p.size));
        if (name == "FIS directory") {
            snap.fisDirectory.resize(p.size);
            ssize_t n = ::pread(chip, snap.fisDirectory.data(), p.size, static_cast<off_t>(p.offset));
            snap.fisDirectory.resize(n > 0 ? static_cast<size_t>(n) : 0);
        }
        snap.geometry += std::to_string(p.number) + " " + std::to_string(p.offset) + " " + std::to_string(p.size) + "\n";
        extents.emplace_back(p.offset, p.offset + p.size);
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
    snap.root = running_root(sb, s);
    return snap;
}

}  // namespace sandbox::sweep
