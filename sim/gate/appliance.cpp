#include "gate/appliance.hpp"

#include <sys/statfs.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "judge/digest.hpp"
#include "judge/installed.hpp"
#include "sandbox/cluster.hpp"
#include "sandbox/parts.hpp"

namespace fs = std::filesystem;

namespace rehearse {

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";

std::string version_text(const std::map<std::string, std::string>& version)
{
    std::string text;
    for (const auto& [key, value] : version) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string boot_file_content(const BootFileSpec& f)
{
    return f.from.empty() ? sandbox::bytes(f.size, f.seed) : read_file(f.from);
}

// The checksum list's lines: crc, size, name.
struct ListLine {
    std::string text;
    std::string crc;
    std::string size;
    std::string name;
};

std::vector<ListLine> list_lines(const std::string& list)
{
    std::vector<ListLine> out;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
        ListLine l;
        l.text = line;
        std::istringstream fields(line);
        fields >> l.crc >> l.size >> l.name;
        out.push_back(l);
    }
    return out;
}

// The lines an eMMC update takes from the patch's list for the boot file
// rd.gz: those that hold the name as a case-blind pattern, as grep -i does.
bool names_rd_gz(const std::string& line)
{
    static const std::regex rd("rd.gz", std::regex::icase);
    return std::regex_search(line, rd);
}

// Whether the patch's list carries the line of the rd.gz installed on the
// described eMMC boot partition, which the update keeps and verifies.
bool lists_installed_rd(const std::string& list, const std::string& rd)
{
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(rd.data()), static_cast<uInt>(rd.size()));
    for (const ListLine& l : list_lines(list)) {
        if (l.name == "rd.gz" && l.crc == std::to_string(crc) && l.size == std::to_string(rd.size())) {
            return true;
        }
    }
    return false;
}

// The patch's list with the updater's line made for another updater, and
// the installed rd.gz's line in place of any other.
void relist(sandbox::Sandbox& sb, const Setup& setup)
{
    const std::string listPath = std::string(kPatchDir) + "/checksum.kest";
    std::string out;
    for (const ListLine& l : list_lines(sb.read(listPath))) {
        if (!setup.options.updater.empty() && l.name == "updater") {
            out += sandbox::checksumLine(sb.host(std::string(kPatchDir) + "/updater"), "updater");
        } else if (!(setup.writeRdLine && names_rd_gz(l.text))) {
            out += l.text + "\n";
        }
    }
    if (setup.writeRdLine) {
        out += sandbox::checksumLine(sb.host("/.boot-content/rd.gz"), "rd.gz");
    }
    sb.write(listPath, out);
}

// The partition-table tool of an appliance without RAID, which the space
// check asks for the system partition (/dev/sda1, or sda5) and the layout
// after it: the system partition of the described size, in a layout that
// cannot be resized.
std::string sfdisk_stand_in(size_t systemBytes)
{
    std::string sectors = std::to_string(systemBytes / 512);
    return "n=${3#-N}\n"
           "case \"$n\" in\n"
           "1|5) echo \"/dev/sda$n 2048 $((2047 + " + sectors + ")) " + sectors + " 83 Linux\" ;;\n"
           "*) echo \"/dev/sda$n $((2048 + " + sectors + ")) $((2048 + " + sectors +
           " + 1048575)) 1048576 83 Linux\" ;;\n"
           "esac";
}

// The full-volume check goes on to the upgrade when it found nothing, or
// only what the user is told and may accept.
std::string full_volume_check(sandbox::Sandbox& sb, const sandbox::Result& r)
{
    if (r.status == 0) {
        return {};
    }
    std::string reason = sb.read("/tmp/customized_reason");
    if (r.status == 62 && reason.find("can_continue=yes") != std::string::npos) {
        return {};
    }
    if (r.status == 62) {
        std::string said;
        for (const ListLine& l : list_lines(reason)) {
            said += (said.empty() ? "" : "; ") + l.text;
        }
        return "the full-volume check blocks the upgrade (exit 62" +
               (said.empty() ? std::string(", no /tmp/customized_reason") : ": " + said) + ")";
    }
    return "exit " + std::to_string(r.status);
}

// The room the patch takes on a volume (tmpfs: whole pages), directories
// included.
unsigned long long patch_bytes(const Options& o)
{
    const unsigned long long page = 4096;
    unsigned long long total = page;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(o.patchDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        unsigned long long size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
        if (!o.updater.empty() && it->path().filename() == "updater" && it.depth() == 0) {
            size = fs::file_size(o.updater, ec);
        }
        total += (size + page - 1) / page * page + (it->is_directory(ec) ? page : 0);
    }
    return total;
}

std::string mib(unsigned long long bytes)
{
    char buf[32];
    if (bytes < (1 << 20)) {
        std::snprintf(buf, sizeof buf, "%llu KiB", (bytes + 1023) >> 10);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return buf;
}

// The recover patch an earlier update left on the system partition
// `device`: the system files of the patch directory `from` in
// /.kest/patch, with the lines of its checksum list that name them, as
// the update builds one (it takes each file's lines with grep -i).
void install_recover_patch(sandbox::Sandbox& sb, const std::string& device, const std::string& from)
{
    const std::string mnt = "/.rehearsal-recover";
    const std::string dir = mnt + "/.kest/patch";
    sb.mountDevice(device, mnt);
    sb.mkdir(mnt + "/.kest");
    sb.mkdir(dir);
    std::vector<ListLine> listed = list_lines(read_file(from + "/checksum.kest"));
    std::string list;
    auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        return t;
    };
    for (const std::string& name : sw::recover_files(sw::tree(from))) {
        fs::copy(from + "/" + name, sb.host(dir + "/" + name),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const ListLine& l : listed) {
            if (lower(l.text).find(lower(name)) != std::string::npos) {
                list += l.text + "\n";
            }
        }
    }
    sb.write(dir + "/checksum.kest", list);
    sb.unmount(mnt);
    sb.remove(mnt);
}

}  // namespace

std::string default_appliance()
{
    return sandbox::parts().share + "/appliances/mtd.appliance";
}

std::string build(sandbox::Sandbox& sb, const Setup& setup)
{
    const ApplianceSpec& spec = setup.spec;
    if (setup.target.emulated) {
        sb.foreign(setup.target.libraries, setup.target.tools);
    }
    if (!setup.options.plant.empty()) {
        const std::string native = sandbox::native_libraries().platform;
        std::map<std::string, std::string> plant = {{native, sandbox::parts().lib + "/" + native + "/libkestplant.so"}};
        if (setup.target.emulated) {
            plant[setup.target.libraries.platform] = setup.target.plant;
        }
        sb.preload("libkestplant.so", plant);
        sb.write("/sim/plant", setup.options.plant + "\n");
    }
    if (spec.emmc) {
        std::vector<std::string> names;
        for (const BootFileSpec& f : spec.bootFiles) {
            sb.write("/.boot-content/" + f.name, boot_file_content(f));
            names.push_back(f.name);
        }
        sb.checksumList("/.boot-content", names);
        sb.blockDevice("/dev/sda4", spec.emmcSize, sb.host("/.boot-content"));
    }
    sandbox::Appliance a;
    a.unique = spec.unique;
    a.emmcBoot = spec.emmc;
    a.raid = spec.raid;
    a.systemPartitionBytes = spec.systemSize;
    a.volumeBytes = spec.volumes.front().size;
    a.mounts = std::string(spec.raid ? "/dev/md0" : "/dev/sda1") + " / ext4 rw,relatime 0 0\n";
    for (size_t i = 0; i < spec.volumes.size(); ++i) {
        a.mounts += "/dev/vg100" + std::to_string(i) + "/lv " + spec.volumes[i].path + " ext4 rw,relatime 0 0\n";
    }
    if (!spec.raid) {
        sb.fakeTool("/sbin/sfdisk", sfdisk_stand_in(spec.systemSize));
    }
    a.apply(sb);
    if (!spec.recoverFrom.empty()) {
        install_recover_patch(sb, spec.raid ? "/dev/md0" : "/dev/sda1", spec.recoverFrom);
    }
    sb.write("/etc.defaults/VERSION", version_text(spec.version));
    for (size_t i = 1; i < spec.volumes.size(); ++i) {
        sb.tmpfs(spec.volumes[i].path, spec.volumes[i].size);
    }
    sandbox::FlashLayout layout;
    layout.eraseSize = spec.eraseSize;
    layout.locked = spec.locked;
    for (const PartitionSpec& p : spec.partitions) {
        layout.parts.push_back({p.name, p.size, sandbox::bytes(p.length, p.seed), p.base});
    }
    sb.flash(layout);
    if (spec.cluster != "none") {
        sandbox::cluster::Cluster c;
        c.active = spec.cluster == "active";
        c.install(sb);
    }
    for (const FileSpec& f : spec.files) {
        sb.write(f.path, sandbox::bytes(f.size, f.seed));
    }
    fs::copy(setup.options.patchDir, sb.host(kPatchDir), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (!setup.options.updater.empty()) {
        fs::copy_file(setup.options.updater, sb.host(std::string(kPatchDir) + "/updater"),
                      fs::copy_options::overwrite_existing);
        fs::permissions(sb.host(std::string(kPatchDir) + "/updater"), fs::perms(0755));
    }
    if (!setup.options.updater.empty() || setup.writeRdLine) {
        relist(sb, setup);
    }
    for (const VolumeSpec& v : spec.volumes) {
        if (!v.free) {
            continue;
        }
        struct statfs st {};
        if (::statfs(sb.host(v.path).c_str(), &st) != 0) {
            throw std::runtime_error("statfs " + v.path);
        }
        unsigned long long avail = static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
        if (avail < *v.free) {
            throw std::runtime_error(spec.file + ":" + std::to_string(v.line) + ": volume " + v.path + " has " +
                                     std::to_string(avail >> 10) + " KiB free once the patch is on it, less than free=" +
                                     std::to_string(*v.free >> 10) + "K");
        }
        sb.write(v.path + "/.rehearsal-filler", std::string(avail - *v.free, '\0'));
    }
    return std::string(kPatchDir) + "/updater";
}

sw::Subject subject_of(const Setup& setup)
{
    sw::Subject s;
    s.name = "rehearsal";
    s.emmcDevice = setup.spec.emmc ? "/dev/sda4" : "";
    s.systemDevice = setup.spec.raid ? "/dev/md0" : "/dev/sda1";
    s.build = [&setup](sandbox::Sandbox& sb) { return build(sb, setup); };
    s.allowedExits = setup.options.allowExits;
    if (setup.spec.cluster != "none") {
        // The front end's whole sequence on a cluster node.
        s.before = {{"-p", {"-p"}, full_volume_check}, {"-k pre", {"-k", "pre"}, {}}};
        s.after = {{"-k post", {"-k", "post"}, {}}};
    }
    return s;
}

std::string does_not_fit(const Setup& setup)
{
    const VolumeSpec& v = setup.spec.volumes.front();
    unsigned long long need = patch_bytes(setup.options);
    for (const FileSpec& f : setup.spec.files) {
        if (f.path.rfind(v.path + "/", 0) == 0) {
            need += (f.size + 4095) / 4096 * 4096;
        }
    }
    if (need <= v.size) {
        return {};
    }
    std::string where = v.line != 0 ? setup.spec.file + ":" + std::to_string(v.line) + ": volume " + v.path
                                    : setup.spec.file + ": the default upgrade volume " + v.path;
    return where + " (" + mib(v.size) + ") cannot hold the patch (" + mib(need) + "), which each case copies onto it";
}

void eMMC_rd_line(Setup& setup)
{
    if (!setup.spec.emmc || !fs::exists(setup.options.patchDir + "/rd.bin")) {
        return;
    }
    for (const BootFileSpec& f : setup.spec.bootFiles) {
        if (f.name != "rd.gz") {
            continue;
        }
        std::string rd = boot_file_content(f);
        if (lists_installed_rd(read_file(setup.options.patchDir + "/checksum.kest"), rd)) {
            return;
        }
        if (!f.from.empty()) {
            setup.missingRdLine = sandbox::checksumLine(f.from, "rd.gz");
            setup.missingRdLine.pop_back();
            continue;
        }
        setup.writeRdLine = true;
        setup.notes.push_back(
            "the patch's checksum.kest has no line for the rd.gz installed on this appliance's eMMC boot partition, "
            "which an eMMC update keeps and verifies by that line; the description's rd.gz is made up (no from=), "
            "so each case writes its line into its copy of the patch. On an appliance the patch must list the "
            "rd.gz installed there (a description states it with \"boot-file rd.gz from=FILE\")");
    }
}

std::string build_appliance(sandbox::Sandbox& sb, const Options& options)
{
    Setup setup;
    setup.options = options;
    std::string error;
    std::string description = options.appliance.empty() ? default_appliance() : options.appliance;
    if (!read_appliance(description, setup.spec, error)) {
        throw std::runtime_error(error);
    }
    if (std::string why = target_of(options.updater.empty() ? options.patchDir + "/updater" : options.updater,
                                    setup.target);
        !why.empty()) {
        throw std::runtime_error(why);
    }
    eMMC_rd_line(setup);
    return build(sb, setup);
}

}  // namespace rehearse
