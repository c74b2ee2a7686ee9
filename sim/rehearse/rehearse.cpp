#include "rehearse/rehearse.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sodium.h>
#include <zlib.h>

#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "rehearse/appliance_file.hpp"
#include "rehearse/plant/plant.hpp"
#include "rehearse/report.hpp"
#include "sandbox/cluster.hpp"
#include "contain/contain.hpp"
#include "contain/processes.hpp"
#include "cases/runs.hpp"
#include "sandbox/sandbox.hpp"

#ifndef KEST_REHEARSE_APPLIANCES
#error "KEST_REHEARSE_APPLIANCES must name the directory of the example appliances"
#endif
#ifndef KEST_AARCH64_BUILD
#error "KEST_AARCH64_BUILD must name the aarch64 build directory"
#endif
#ifndef KEST_PLANT_LIBRARY
#error "KEST_PLANT_LIBRARY must name the library of the planted faults"
#endif

namespace fs = std::filesystem;

namespace rehearse {

namespace {

// Where the patch lies inside the appliance. The planted faults' library spells the same directory
// out for itself when it looks up the zImage file's size, so the two have to change together.
constexpr const char* kPatchDir = "/volume1/upd@te";
// The shell's convention for a program ended by SIGINT, 128 + 2. A rehearsal stopped by SIGTERM
// returns it as well.
constexpr int kInterrupted = 130;

// Returns the status so that a caller can write "return bad_input(...)". The same 2 also ends a
// rehearsal whose final report could not be written.
int bad_input(const std::string& what)
{
    std::cerr << "kest-rehearse: " << what << "\n";
    return 2;
}

// For an updater of this machine's own architecture target_of() fills in the machine alone. The
// libraries, plant and tools stay empty then, and must be read only when emulated is true.
struct Target {
    std::string machine;  // what the updater is built for
    bool emulated = false;
    sandbox::SimLibraries libraries;
    std::string plant;  // the planted faults' library of that architecture
    std::string tools;
};

// What it takes to run `updater` here. "" when all is there; else what is
// missing and how to get it.
std::string target_of(const std::string& updater, Target& t)
{
    // Gives this machine's architecture in the kernel's spelling, such as "x86_64", which is what
    // the updater's is compared with.
    struct utsname u {};
    ::uname(&u);
    t.machine = sandbox::machine_of(updater);
    // An updater whose machine comes back empty is treated like a native one: no emulation is set
    // up and nothing is reported missing.
    if (t.machine.empty() || t.machine == u.machine) {
        return {};
    }
    if (t.machine != "aarch64") {
        return updater + " is a program for " + t.machine + ", which cannot run here (" + u.machine + ")";
    }
    t.emulated = true;
    // The variable wins over the directory compiled in, so another build can be named without
    // rebuilding. Set but empty counts as not set.
    const char* env = std::getenv("KEST_AARCH64_BUILD");
    std::string dir = env != nullptr && *env != '\0' ? env : KEST_AARCH64_BUILD;
    t.libraries = {"aarch64", dir + "/sim/libkestmtdsim.so", dir + "/sim/libkestcut.so"};
    t.plant = dir + "/sim/libkestplant.so";
    t.tools = dir + "/target-tools";
    const std::string how = "build them with scripts/aarch64.sh --build-only (or name another aarch64 build "
                            "directory in KEST_AARCH64_BUILD)";
    // The planted faults' library is left out of this loop because a rehearsal without --plant
    // runs well without it. rehearse() looks for it once a fault is asked for.
    for (const std::string& need : {t.libraries.mtdsim, t.libraries.cut, t.tools + "/dd"}) {
        if (!fs::exists(need)) {
            return updater + " is an aarch64 program: running it needs the aarch64 builds of the flash "
                             "simulation, the power-cut library and dd, and " + need + " is missing; " + how;
        }
    }
    // The kernel's file for a registered format begins with the word "enabled" or "disabled". When
    // nothing is registered the file does not exist, the read fails, and the result is the same
    // message.
    std::ifstream binfmt("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    std::string state;
    if (!(binfmt >> state) || state != "enabled") {
        return updater + " is an aarch64 program: running it needs qemu user-mode emulation registered "
                         "for aarch64 (binfmt_misc qemu-aarch64, with the F flag); register it with "
                         "scripts/aarch64.sh --build-only";
    }
    return {};
}

// Everything the rehearsal needs to build an appliance with the patch.
struct Setup {
    Options options;
    ApplianceSpec spec;
    Target target;
    // Set by eMMC_rd_line() and acted on by relist(), so the first must have run before an
    // appliance is built.
    bool writeRdLine = false;  // each case gives its copy of the patch the installed rd.gz's line
    // The checksum line of a real rd.gz of the description (from=FILE) that
    // the patch lacks: such a patch cannot install, and the line is what to add.
    std::string missingRdLine;
    // Copied into the report before the clean run starts. Later remarks are added to the report's
    // own list and do not come back here.
    std::vector<std::string> notes;
};

// The map is sorted, so the lines come out in key order whatever order the description gave them
// in.
std::string version_text(const std::map<std::string, std::string>& version)
{
    std::string text;
    for (const auto& [key, value] : version) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

// A file that cannot be opened gives "", just as an empty one does. descendants() relies on this:
// a process that ends between the listing of /proc and the reading of its stat yields no parent
// and is passed over.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both build() and eMMC_rd_line() take a boot file's contents from here, so the check of the
// patch's list and the file put on the appliance follow one rule: the named file if there is one,
// else bytes made from size and seed.
std::string boot_file_content(const BootFileSpec& f)
{
    return f.from.empty() ? sandbox::bytes(f.size, f.seed) : read_file(f.from);
}

// The checksum list's lines: crc, size, name.
struct ListLine {
    // The line as it stood, without its newline, so that relist() can copy it unchanged, spacing
    // included. The three fields stay text as well and are compared as text.
    std::string text;
    std::string crc;
    std::string size;
    std::string name;
};

// Never rejects a line: one with fewer than three fields leaves the rest empty, and a blank one
// still gives an entry. That lets full_volume_check() use it as a plain line splitter, and keeps
// relist() from losing lines it does not understand.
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
    // The dot is left unescaped on purpose, to match what grep does with the same pattern: besides
    // "rd.gz" it finds "RDxGZ" and "old-rd.gz.bak". lists_installed_rd() below asks for the exact
    // name instead.
    static const std::regex rd("rd.gz", std::regex::icase);
    return std::regex_search(line, rd);
}

// Whether the patch's list carries the line of the rd.gz installed on the
// described eMMC boot partition, which the update keeps and verifies.
bool lists_installed_rd(const std::string& list, const std::string& rd)
{
    // The list holds the CRC-32 in decimal. For a file whose contents are the nine characters
    // 123456789 the checksum is 3421780262, so the line that matches has the fields 3421780262, 9
    // and rd.gz.
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(rd.data()), static_cast<uInt>(rd.size()));
    for (const ListLine& l : list_lines(list)) {
        // All three fields must agree. A line for another rd.gz has the right name but a different
        // checksum or size, and does not count as listing the installed one.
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
    // This is the appliance's copy of the list. The patch directory the user named is read and
    // never written.
    const std::string listPath = std::string(kPatchDir) + "/checksum.kest";
    std::string out;
    for (const ListLine& l : list_lines(sb.read(listPath))) {
        // The line is replaced where it stands, from the file now in the appliance, so build()
        // must have copied the other updater in before it calls this. A list without an updater
        // line does not gain one.
        if (!setup.options.updater.empty() && l.name == "updater") {
            // Lines that the loose rd.gz pattern finds are dropped here, not just those with the
            // exact name, because an eMMC update would pick them up beside the new one.
            out += sandbox::checksumLine(sb.host(std::string(kPatchDir) + "/updater"), "updater");
        } else if (!(setup.writeRdLine && names_rd_gz(l.text))) {
            out += l.text + "\n";
        }
    }
    // Computed from the content build() staged for the boot partition, which exists by now:
    // writeRdLine is set for eMMC appliances only, and their boot files are written first.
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
    // Counts 512-byte sectors. A system partition of 1 GiB has 1073741824 / 512 = 2097152 of them
    // and is printed as running from 2048 to 2047 + 2097152 = 2099199. Any other partition is said
    // to start at the very next sector, 2099200, which leaves no gap to grow into.
    std::string sectors = std::to_string(systemBytes / 512);
    // The partition number comes in the third argument with -N in front, so "-N5" becomes 5.
    // Numbers 1 and 5 both answer as the system partition, since the updater may ask for either.
    return "n=${3#-N}\n"
           "case \"$n\" in\n"
           "1|5) echo \"/dev/sda$n 2048 $((2047 + " + sectors + ")) " + sectors + " 83 Linux\" ;;\n"
           "*) echo \"/dev/sda$n $((2048 + " + sectors + ")) $((2048 + " + sectors +
           " + 1048575)) 1048576 83 Linux\" ;;\n"
           "esac";
}

// Builds the described appliance in `sb` and puts the patch on it; returns
// the updater's path there. Throws when the description cannot be built.
std::string build(sandbox::Sandbox& sb, const Setup& setup)
{
    // The order below matters: contents are staged before the device or list made from them,
    // volumes exist before files are put on them, and free space is measured last. The description
    // must have at least one volume, as the first is taken to be the upgrade volume.
    const ApplianceSpec& spec = setup.spec;
    if (setup.target.emulated) {
        sb.foreign(setup.target.libraries, setup.target.tools);
    }
    // The native library is given even for an emulated updater, because the appliance then runs
    // programs of both architectures. The map holds one library per architecture, and the emulated
    // one is added below.
    if (!setup.options.plant.empty()) {
        std::map<std::string, std::string> plant = {{sandbox::native_libraries().platform, KEST_PLANT_LIBRARY}};
        if (setup.target.emulated) {
            plant[setup.target.libraries.platform] = setup.target.plant;
        }
        sb.preload("libkestplant.so", plant);
        // The library reads the fault's id from this file and strips the newline. Without the file
        // it would plant nothing.
        sb.write("/sim/plant", setup.options.plant + "\n");
    }
    if (spec.emmc) {
        std::vector<std::string> names;
        for (const BootFileSpec& f : spec.bootFiles) {
            // The boot files are first laid out in a plain directory. It gets its checksum list
            // next, and only then becomes the content of the block device, so a file added after
            // that step would be missing from the partition.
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
    // The root device has to agree with the one subject_of() names as the system device, which
    // makes the same choice by raid.
    a.mounts = std::string(spec.raid ? "/dev/md0" : "/dev/sda1") + " / ext4 rw,relatime 0 0\n";
    for (size_t i = 0; i < spec.volumes.size(); ++i) {
        // The volume's position is appended to the name: the first is /dev/vg1000/lv, the second
        // /dev/vg1001/lv.
        a.mounts += "/dev/vg100" + std::to_string(i) + "/lv " + spec.volumes[i].path + " ext4 rw,relatime 0 0\n";
    }
    if (!spec.raid) {
        sb.fakeTool("/sbin/sfdisk", sfdisk_stand_in(spec.systemSize));
    }
    a.apply(sb);
    // Written after the appliance is laid out, so that the description has the last word on this
    // file.
    sb.write("/etc.defaults/VERSION", version_text(spec.version));
    // Starts at the second volume. The first had its size handed to the appliance above.
    for (size_t i = 1; i < spec.volumes.size(); ++i) {
        sb.tmpfs(spec.volumes[i].path, spec.volumes[i].size);
    }
    sandbox::FlashLayout layout;
    layout.eraseSize = spec.eraseSize;
    layout.locked = spec.locked;
    for (const PartitionSpec& p : spec.partitions) {
        // A partition's content is p.length bytes long, given apart from its size p.size, so a
        // description can state an image shorter than the partition that holds it.
        layout.parts.push_back({p.name, p.size, sandbox::bytes(p.length, p.seed), p.base});
    }
    sb.flash(layout);
    if (spec.cluster != "none") {
        sandbox::cluster::Cluster c;
        // "active" makes an active node. Any other value except "none" makes a node that is not
        // active.
        c.active = spec.cluster == "active";
        c.install(sb);
    }
    // Comes after the volumes are in place, so that a file described on a second volume lands on
    // that volume and not beneath its mount.
    for (const FileSpec& f : spec.files) {
        sb.write(f.path, sandbox::bytes(f.size, f.seed));
    }
    // Copied afresh for each appliance, so what one run does to its patch directory cannot reach
    // the next run or the user's own copy. Symbolic links are copied as links, not followed.
    fs::copy(setup.options.patchDir, sb.host(kPatchDir), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (!setup.options.updater.empty()) {
        fs::copy_file(setup.options.updater, sb.host(std::string(kPatchDir) + "/updater"),
                      fs::copy_options::overwrite_existing);
        // Makes the updater executable whatever mode the file given with --updater had.
        fs::permissions(sb.host(std::string(kPatchDir) + "/updater"), fs::perms(0755));
    }
    if (!setup.options.updater.empty() || setup.writeRdLine) {
        relist(sb, setup);
    }
    // Has to stay the last change to the appliance: anything written after the measurement would
    // eat into the free space the description asks for. A volume without free= is left as it is.
    for (const VolumeSpec& v : spec.volumes) {
        if (!v.free) {
            continue;
        }
        struct statfs st {};
        if (::statfs(sb.host(v.path).c_str(), &st) != 0) {
            throw std::runtime_error("statfs " + v.path);
        }
        // f_bavail counts the blocks open to ordinary users, in units of f_bsize. With 500 MiB
        // available and free=100M the filler below takes 400 MiB.
        unsigned long long avail = static_cast<unsigned long long>(st.f_bavail) * st.f_bsize;
        // Less room than asked for cannot be put right by a filler, so the build fails and names
        // the description's line. The difference taken below is therefore never negative.
        if (avail < *v.free) {
            throw std::runtime_error(spec.file + ":" + std::to_string(v.line) + ": volume " + v.path + " has " +
                                     std::to_string(avail >> 10) + " KiB free once the patch is on it, less than free=" +
                                     std::to_string(*v.free >> 10) + "K");
        }
        sb.write(v.path + "/.rehearsal-filler", std::string(avail - *v.free, '\0'));
    }
    return std::string(kPatchDir) + "/updater";
}

// The full-volume check goes on to the upgrade when it found nothing, or
// only what the user is told and may accept.
std::string full_volume_check(sandbox::Sandbox& sb, const sandbox::Result& r)
{
    // An empty text means go on. Anything else is the reason the sequence stops.
    if (r.status == 0) {
        return {};
    }
    std::string reason = sb.read("/tmp/customized_reason");
    // Status 62 alone does not decide: the reason file must also hold can_continue=yes for the run
    // to go on to the upgrade.
    if (r.status == 62 && reason.find("can_continue=yes") != std::string::npos) {
        return {};
    }
    if (r.status == 62) {
        std::string said;
        // Puts the file's lines into one message, so "a" and "b" on two lines become "a; b". An
        // empty or absent file gives no lines, and the message says that there was no reason file.
        for (const ListLine& l : list_lines(reason)) {
            said += (said.empty() ? "" : "; ") + l.text;
        }
        return "the full-volume check blocks the upgrade (exit 62" +
               (said.empty() ? std::string(", no /tmp/customized_reason") : ": " + said) + ")";
    }
    return "exit " + std::to_string(r.status);
}

// The build function keeps a reference to the Setup, not a copy, so the Setup must outlive the
// Subject. rehearse() keeps both as locals, with the Setup made first. It also sets the timeout,
// which is not filled in here.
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

// --- the clean run's reference and the cases' outcomes between processes

json_object* map_json(const std::map<std::string, std::string>& m)
{
    // Keys and values pass as C strings, so this is for text without zero bytes. The lists and
    // single texts below are passed with their lengths. An object added to another belongs to it
    // from then on, so releasing the outermost one frees the whole tree.
    json_object* j = json_object_new_object();
    for (const auto& [k, v] : m) {
        json_object_object_add(j, k.c_str(), json_object_new_string(v.c_str()));
    }
    return j;
}

json_object* list_json(const std::vector<std::string>& items)
{
    json_object* a = json_object_new_array();
    for (const std::string& s : items) {
        json_object_array_add(a, json_object_new_string_len(s.data(), static_cast<int>(s.size())));
    }
    return a;
}

json_object* text_json(const std::string& s)
{
    return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

// A null member gives an empty list, not an error. map_of() does the same, so a field that was not
// sent reads like an empty one.
std::vector<std::string> list_of(json_object* j, const char* key)
{
    std::vector<std::string> out;
    json_object* a = member(j, key);
    for (size_t i = 0; a != nullptr && i < json_object_array_length(a); ++i) {
        json_object* v = json_object_array_get_idx(a, i);
        out.emplace_back(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    }
    return out;
}

std::map<std::string, std::string> map_of(json_object* j, const char* key)
{
    std::map<std::string, std::string> out;
    json_object* o = member(j, key);
    if (o != nullptr) {
        json_object_object_foreach(o, k, v) { out[k] = json_object_get_string(v); }
    }
    return out;
}

// The FIS directory is raw flash content, which JSON text cannot carry, so it travels as hex. The
// bytes are taken as unsigned so that the shift gives an index from 0 to 15: 0xAF becomes "af".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Undoes hex() two digits at a time, so "4b" becomes the one byte 0x4B. Text that does not start
// with a hex digit makes std::stoi throw.
std::string unhex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Its counterpart is snapshot_from(), and the names must match on both sides. A field added to
// just one of them arrives empty in the parent, and the cases would then be judged against an
// empty reference.
json_object* snapshot_json(const sw::Snapshot& s)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "partitionNames", list_json(s.partitionNames));
    json_object_object_add(j, "partitions", list_json(s.partitions));
    json_object_object_add(j, "fisDirectory", text_json(hex(s.fisDirectory)));
    json_object_object_add(j, "geometry", text_json(s.geometry));
    json_object_object_add(j, "outside", text_json(s.outside));
    json_object_object_add(j, "emmc", map_json(s.emmc));
    json_object_object_add(j, "patch", map_json(s.patch));
    json_object_object_add(j, "volume", map_json(s.volume));
    json_object_object_add(j, "bootBackup", map_json(s.bootBackup));
    json_object_object_add(j, "hasBootBackup", json_object_new_boolean(s.hasBootBackup));
    json_object_object_add(j, "recover", map_json(s.recover));
    json_object_object_add(j, "system", map_json(s.system));
    json_object_object_add(j, "volumes", map_json(s.volumes));
    json_object_object_add(j, "etc", map_json(s.etc));
    return j;
}

sw::Snapshot snapshot_from(json_object* j)
{
    sw::Snapshot s;
    s.partitionNames = list_of(j, "partitionNames");
    s.partitions = list_of(j, "partitions");
    s.fisDirectory = unhex(text_of(j, "fisDirectory"));
    s.geometry = text_of(j, "geometry");
    s.outside = text_of(j, "outside");
    s.emmc = map_of(j, "emmc");
    s.patch = map_of(j, "patch");
    s.volume = map_of(j, "volume");
    s.bootBackup = map_of(j, "bootBackup");
    s.hasBootBackup = json_object_get_boolean(member(j, "hasBootBackup")) != 0;
    s.recover = map_of(j, "recover");
    s.system = map_of(j, "system");
    s.volumes = map_of(j, "volumes");
    s.etc = map_of(j, "etc");
    return s;
}

// The verdict travels as its enum's number. That works because the writer is a fork of the reader,
// so both have the same numbering.
json_object* outcome_json(const sw::Outcome& o)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "verdict", json_object_new_int(static_cast<int>(o.verdict)));
    json_object_object_add(j, "allowed", json_object_new_boolean(o.allowed));
    json_object_object_add(j, "status", json_object_new_int(o.status));
    json_object_object_add(j, "progress", text_json(o.progress));
    json_object_object_add(j, "message", text_json(o.message));
    json_object_object_add(j, "failure", text_json(o.failure));
    json_object_object_add(j, "reason", text_json(o.reason));
    json_object_object_add(j, "detail", text_json(o.detail));
    json_object_object_add(j, "partitions", partitions_json(o.partitions));
    json_object_object_add(j, "staged", list_json(o.staged));
    json_object_object_add(j, "emmc", list_json(o.emmc));
    return j;
}

sw::Outcome outcome_from(json_object* j)
{
    sw::Outcome o;
    o.verdict = static_cast<sw::Verdict>(json_object_get_int(member(j, "verdict")));
    o.allowed = json_object_get_boolean(member(j, "allowed")) != 0;
    o.status = json_object_get_int(member(j, "status"));
    o.progress = text_of(j, "progress");
    o.message = text_of(j, "message");
    o.failure = text_of(j, "failure");
    o.reason = text_of(j, "reason");
    o.detail = text_of(j, "detail");
    o.partitions = partitions_from(member(j, "partitions"));
    o.staged = list_of(j, "staged");
    o.emmc = list_of(j, "emmc");
    return o;
}

// Takes over the object and releases it. The text json-c returns belongs to the object, so it has
// to be copied into a std::string before the release.
std::string to_text(json_object* j)
{
    std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
    json_object_put(j);
    return text;
}

// Called in the clean run's process, with reference_from() as its other end. The cases need no
// such transfer of the reference: they are forked after the parent has read it and find it in
// their memory.
std::string reference_text(const sw::Reference& ref)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "before", snapshot_json(ref.before));
    json_object_object_add(j, "after", snapshot_json(ref.after));
    json_object_object_add(j, "clean", outcome_json(ref.clean));
    json_object_object_add(j, "cutLog", text_json(ref.cutLog));
    json_object_object_add(j, "flashCalls", text_json(ref.flashCalls));
    json_object_object_add(j, "updateLog", text_json(ref.updateLog));
    json_object_object_add(j, "progress", list_json(ref.progress));
    json_object_object_add(j, "steps", list_json(ref.steps));
    return to_text(j);
}

// An answer with an "error" member and nothing else. Both readers look for that member before they
// read results.
std::string error_text(const std::string& error)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "error", text_json(error));
    return to_text(j);
}

// The answer of a case's process: its outcome, or why it had none.
sw::Outcome case_outcome(const std::string& text)
{
    sw::Outcome o;
    json_object* j = json_tokener_parse(text.c_str());
    // Empty text and text cut off halfway both fail to parse, so a process killed before or while
    // it wrote its answer ends up here.
    if (j == nullptr) {
        o.failure = "appliance";
        o.reason = "the case's process ended without a result";
    } else if (json_object* e = member(j, "error"); e != nullptr) {
        o.failure = "appliance";
        o.reason = "the simulated appliance could not be built: " + text_of(j, "error");
    } else {
        o = outcome_from(j);
    }
    // Also reached with a null object, for which json_object_put() does nothing.
    json_object_put(j);
    return o;
}

// The clean run's answer: the reference, or why there is none.
bool reference_from(const std::string& text, sw::Reference& ref, std::string& error)
{
    json_object* j = json_tokener_parse(text.c_str());
    if (j == nullptr) {
        error = "the clean run's process ended without a result";
        return false;
    }
    // Checked before ref is touched: on either failure the caller's reference stays as it was and
    // error says why.
    if (member(j, "error") != nullptr) {
        error = "the simulated appliance cannot be built: " + text_of(j, "error");
        json_object_put(j);
        return false;
    }
    ref.before = snapshot_from(member(j, "before"));
    ref.after = snapshot_from(member(j, "after"));
    ref.clean = outcome_from(member(j, "clean"));
    ref.cutLog = text_of(j, "cutLog");
    ref.flashCalls = text_of(j, "flashCalls");
    ref.updateLog = text_of(j, "updateLog");
    ref.progress = list_of(j, "progress");
    ref.steps = list_of(j, "steps");
    json_object_put(j);
    return true;
}

// --- the cases' processes

volatile sig_atomic_t gSignal = 0;

void on_signal(int sig)
{
    // Storing the number is all a handler may do without risk here, since it can interrupt any
    // call. run_processes() looks at it in each round and does the actual stopping.
    gSignal = sig;
}

// Every process below `root` (this one by default), found through the
// parent of each.
std::vector<pid_t> descendants(pid_t root = ::getpid())
{
    // The table is read entry by entry while processes come and go, so a process forked during the
    // scan can be missing from the result. end_descendants() scans again for that reason.
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = read_file("/proc/" + name + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a parenthesis. From
        // "42 (a) b) S 7" the last one is taken, and the scan behind it yields state S and parent
        // 7.
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
            parent[static_cast<pid_t>(std::stoi(name))] = static_cast<pid_t>(ppid);
        }
    }
    // The list is also the queue of the search: children found are appended and have their own
    // children looked up later. It goes by index because appending may move the elements. With 11
    // below 10 and 12 below 11, root 10 gives 10, 11, 12.
    std::vector<pid_t> out = {root};
    for (size_t i = 0; i < out.size(); ++i) {
        for (const auto& [pid, ppid] : parent) {
            if (ppid == out[i]) {
                out.push_back(pid);
            }
        }
    }
    // The root is left out, so a caller that kills the result with the default root does not kill
    // itself.
    out.erase(out.begin());
    return out;
}

// Ends every process of the cases, those that left their parent too (this
// process is their subreaper), and reaps them. Their mount namespaces go
// with them, and so do the loop devices of their appliances.
void end_descendants()
{
    // One round is not enough: a process may fork while the list is read, and a killed one stays
    // listed until it is reaped. With 50 ms between rounds the loop gives up after about 5
    // seconds.
    for (int round = 0; round < 100; ++round) {
        std::vector<pid_t> pids = descendants();
        // Takes the status of whichever child ended, so nobody may need those statuses afterwards.
        // run_processes() calls this only when it is about to return.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (pids.empty()) {
            return;
        }
        for (pid_t p : pids) {
            ::kill(p, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Where the cases' appliances live: a directory of the rehearsal's own,
// one below it per case, under KEST_SANDBOX_DIR (or /tmp). A rehearsal
// killed outright cannot take its directory down; the next one does: the
// directory's lock file stays locked while its rehearsal (or any process
// of its cases) lives.
class Scratch {
public:
    Scratch()
    {
        const char* env = std::getenv("KEST_SANDBOX_DIR");
        std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
        // Earlier leftovers are cleared first, which also gives back their disk space before new
        // appliances are built.
        remove_orphans(base);
        // Made under a name the clean-up does not look at, and given its
        // own name only once locked.
        std::string tmpl = base + "/.kest-rehearse.XXXXXX";
        // mkdtemp() replaces the X's in tmpl itself and makes the directory with mode 0700, one of
        // the marks remove_orphans() looks for.
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch directory " + tmpl + ": " + std::strerror(errno));
        }
        // An flock belongs to the open file, which forked processes share, so it stays held until
        // the last of them has closed it or ended. O_CLOEXEC keeps it from passing on to the
        // programs they execute.
        lock_ = ::open((tmpl + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Drops the leading dot: .kest-rehearse.Ab12Cd is renamed to kest-rehearse.Ab12Cd. The
        // lock is tied to the file and not to its path, so it survives the rename.
        dir_ = base + "/" + fs::path(tmpl).filename().string().substr(1);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0 || ::rename(tmpl.c_str(), dir_.c_str()) != 0) {
            // Saved at once, since removing the directory may overwrite errno before the message
            // is made.
            int err = errno;
            std::error_code ec;
            fs::remove_all(tmpl, ec);
            throw std::runtime_error("cannot make a scratch directory " + dir_ + ": " + std::strerror(err));
        }
    }
    ~Scratch()
    {
        // Processes go first, because they may still write into the directory or have file systems
        // mounted in it. The lock is given up last, so a rehearsal starting meanwhile does not
        // begin to clear a directory that is still being removed.
        end_descendants();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ::close(lock_);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const std::string& dir() const { return dir_; }

private:
    // The scratch directories of rehearsals that are gone: root's own (as
    // mkdtemp made them), whose lock nobody holds.
    static void remove_orphans(const std::string& base)
    {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(base, ec)) {
            std::string name = e.path().filename().string();
            struct stat st {};
            // The base directory may be one that others can write to, such as /tmp, so the name
            // proves nothing by itself. lstat() does not follow a link, and the entry must be a
            // real directory owned by root with mode exactly 0700.
            if (name.rfind("kest-rehearse.", 0) != 0 || ::lstat(e.path().c_str(), &st) != 0 ||
                !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
                continue;
            }
            int fd = ::open((e.path().string() + "/lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            // Asks without waiting: failure means a living rehearsal holds the lock, and its
            // directory stays. The lock is kept during the removal. A directory without a lock
            // file is left alone too.
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fs::remove_all(e.path(), ec);
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    std::string dir_;
    // Kept open as long as the object lives, as closing it would give up the lock and mark the
    // directory as abandoned.
    int lock_ = -1;
};

// In a case's own process: runs `work(i)` as the first process of new PID,
// network, IPC and UTS namespaces, in a mount namespace of the case's own,
// with every program its appliances start restricted (contain/contain.hpp).
// What the case runs sees no process or network of this machine, cannot
// signal one, and ends with it. Writes the answer to `fd`; never returns.
[[noreturn]] void run_contained(size_t i, const std::function<std::string(size_t)>& work, int fd)
{
    std::string text;
    try {
        sandbox::enter_private_namespace();
        if (::unshare(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
            throw std::runtime_error(std::string("cannot make the case's namespaces: ") + std::strerror(errno));
        }
        pid_t init = ::fork();
        if (init < 0) {
            throw std::runtime_error("fork");
        }
        if (init == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            sandbox::contain_programs();
            try {
                // The case's own /proc: the processes it lists are those of
                // its namespace, by the numbers its signals use (the judge
                // finds what a run left running there).
                if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                    throw std::runtime_error(std::string("cannot mount the case's /proc: ") + std::strerror(errno));
                }
                text = work(i);
            } catch (const std::exception& e) {
                text = error_text(e.what());
            }
            (void)sandbox::write_all(fd, text);
            ::_exit(0);
        }
        ::close(fd);
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    } catch (const std::exception& e) {
        text = error_text(e.what());
    }
    (void)sandbox::write_all(fd, text);
    ::_exit(0);
}

// What run_processes calls: `work(i)` in the case's own process, the rest
// here.
struct Hooks {
    // Runs in the forked process: changes it makes to variables are lost to the parent, and the
    // returned text is all that comes back.
    std::function<std::string(size_t)> work;
    // Called in the parent just before the fork. This hook and tick may be left empty, whereas
    // done and progress are called without a check and must be set.
    std::function<void(size_t)> begun;
    // What the process wrote; `timedOut` when it was ended for its time.
    std::function<void(size_t, const std::string&, double seconds, bool timedOut)> done;
    std::function<void(bool)> progress;  // as cases end (true), and every few seconds
    std::function<void()> tick;          // twice a second
};

// None means that the cases ran to their end, so each one had its done call. After Signal or
// Budget some may have had none, and rehearse() marks those as skipped.
enum class Stop { None, Signal, Budget };

// Kills a case's process and everything it started, which may have left it.
void end_tree(pid_t pid)
{
    // The descendants are looked up before anything is killed. Once the case's process is dead its
    // children move to another parent and could no longer be found below it.
    for (pid_t p : descendants(pid)) {
        ::kill(p, SIGKILL);
    }
    ::kill(pid, SIGKILL);
}

// Runs `work(i)` for each i below `count`, `jobs` at a time, each in a
// process of its own with its own mount namespace and scratch directory.
// A case's process that outlives `caseTimeout` is ended; at `deadline` no
// case starts and those running are ended.
Stop run_processes(size_t count, int jobs, const Scratch& scratch, const Hooks& hooks,
                   std::chrono::seconds caseTimeout,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
{
    using Clock = std::chrono::steady_clock;
    struct Running {
        size_t index;
        pid_t pid;
        // The reading end of the case's pipe, -1 once closed, so that stop_all does not close the
        // same number twice.
        int fd;
        std::string out;
        Clock::time_point start;
    };
    std::vector<Running> running;
    // The sweep at the end of a round takes any ended child, possibly a case whose pipe has not
    // been read to its end. Its status is kept here until then.
    std::map<pid_t, int> reaped;  // exit statuses of processes reaped while reaping others
    size_t next = 0;
    size_t finished = 0;
    auto lastReport = Clock::now();
    // The cases still running get no done call, so their partial answers are dropped. Every
    // descendant is ended, not just the listed processes.
    auto stop_all = [&running] {
        for (const Running& r : running) {
            if (r.fd >= 0) {
                ::close(r.fd);
            }
        }
        end_descendants();
    };
    while (finished < count) {
        // Both stops are looked at before new cases start, so none is begun after the signal or
        // the deadline.
        if (gSignal != 0) {
            stop_all();
            return Stop::Signal;
        }
        if (deadline && Clock::now() >= *deadline) {
            stop_all();
            return Stop::Budget;
        }
        while (running.size() < static_cast<size_t>(jobs) && next < count) {
            int p[2];
            // With O_CLOEXEC the programs a case executes do not inherit the pipe. One left
            // running would otherwise hold the writing end open, and the answer would never seem
            // finished.
            if (::pipe2(p, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe");
            }
            // Named by the case's index in this call. The child gets it as KEST_SANDBOX_DIR, and
            // it is removed when the case is done.
            std::string dir = scratch.dir() + "/" + std::to_string(next);
            fs::create_directories(dir);
            // Output still in a buffer would be copied by the fork, and the child could write it a
            // second time.
            std::fflush(nullptr);
            if (hooks.begun) {
                hooks.begun(next);
            }
            pid_t pid = ::fork();
            if (pid < 0) {
                throw std::runtime_error("fork");
            }
            // The handlers go back to their defaults, or an interrupt would merely set the child's
            // copy of gSignal. The child also asks to be killed should its parent die, so a
            // rehearsal killed outright leaves no case behind.
            if (pid == 0) {
                ::signal(SIGINT, SIG_DFL);
                ::signal(SIGTERM, SIG_DFL);
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(p[0]);
                ::setenv("KEST_SANDBOX_DIR", dir.c_str(), 1);
                run_contained(next, hooks.work, p[1]);
            }
            ::close(p[1]);
            // The parent has closed its writing end above, without which the read below would
            // never report the end of the answer.
            running.push_back({next++, pid, p[0], {}, Clock::now()});
        }
        // Built anew each round in the order of running, so index i means the same case in both.
        // Whatever removes a case must remove it from both, as done further down.
        std::vector<pollfd> fds;
        for (const Running& r : running) {
            fds.push_back({r.fd, POLLIN, 0});
        }
        // Half a second at most passes before signals, the deadline and timeouts are looked at
        // again, even when no case writes anything.
        if (::poll(fds.data(), fds.size(), 500) < 0) {
            continue;  // a signal: looked at above
        }
        for (size_t i = 0; i < running.size();) {
            char buf[65536];
            // More than 0 is a piece of the answer, 0 its end, and -1 says that nothing was there
            // to read. At most one piece is read per case and round, so one long answer does not
            // hold up the others.
            ssize_t n = fds[i].revents != 0 ? ::read(running[i].fd, buf, sizeof buf) : -1;
            if (n > 0) {
                running[i].out.append(buf, static_cast<size_t>(n));
            }
            double seconds = std::chrono::duration<double>(Clock::now() - running[i].start).count();
            // An answer that has just reached its end counts although the time is up, since the
            // case did finish. A case that is still writing when its time is over is ended all the
            // same.
            bool timedOut = n != 0 && seconds >= static_cast<double>(caseTimeout.count());
            if (n != 0 && !timedOut) {
                ++i;
                continue;
            }
            if (timedOut) {
                end_tree(running[i].pid);
            }
            ::close(running[i].fd);
            running[i].fd = -1;
            int status = 0;
            // Either the sweep below has already taken this process's status, and waiting for it
            // again would fail, or it is waited for now. Its pipe has ended or it was killed, so
            // the wait is short.
            if (auto it = reaped.find(running[i].pid); it != reaped.end()) {
                status = it->second;
                reaped.erase(it);
            } else {
                ::waitpid(running[i].pid, &status, 0);
            }
            // Left in the list and not counted as finished, so the outer loop goes round once
            // more, sees the signal and returns Stop::Signal. Without this an interrupted case
            // would be reported as a failed one.
            if (gSignal != 0 && WIFSIGNALED(status) && !timedOut) {
                ++i;  // the interrupt ended it: no answer
                continue;
            }
            std::error_code ec;
            // Removed before the next case starts, so the disk holds the appliances of running
            // cases and not of the whole list.
            fs::remove_all(scratch.dir() + "/" + std::to_string(running[i].index), ec);
            hooks.done(running[i].index, running[i].out, seconds, timedOut);
            // The index is not advanced after the removal, since the next case has moved into this
            // place.
            running.erase(running.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(i));
            ++finished;
            hooks.progress(true);
            lastReport = Clock::now();
        }
        // What left its case's process (this process is its subreaper);
        // a case's own process may end here too, before its answer is read.
        for (int status = 0;;) {
            pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                break;
            }
            // Descendants that lost their own parent come to this process as their reaper and
            // would pile up as zombies. Cases are told apart from them later by looking up the
            // pid.
            reaped[pid] = status;
        }
        if (Clock::now() - lastReport >= std::chrono::seconds(5)) {
            hooks.progress(false);
            lastReport = Clock::now();
        }
        if (hooks.tick) {
            hooks.tick();
        }
    }
    // A signal may arrive while the last case is being finished. It is still reported, so that the
    // exit status says interrupted.
    return gSignal == 0 ? Stop::None : Stop::Signal;
}

// Whether the report can go to `path`: "" when it can, else why not.
std::string unwritable(const std::string& path, const char* what)
{
    std::error_code ec;
    fs::path p = path;
    // A bare file name such as r.json has no parent path and belongs to the current directory.
    fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::string why;
    // Asked before the first run, so that a mistyped path is found at once and not after a long
    // rehearsal. The first obstacle found is the one named.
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

// The room the patch takes on a volume (tmpfs: whole pages), directories
// included.
unsigned long long patch_bytes(const Options& o)
{
    const unsigned long long page = 4096;
    // Starts with one page for the patch directory itself, which the walk below does not visit.
    unsigned long long total = page;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(o.patchDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        unsigned long long size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
        // Counts the file given with --updater in place of the patch's own. Depth 0 restricts this
        // to the top directory, as build() replaces that updater and no other file of the same
        // name.
        if (!o.updater.empty() && it->path().filename() == "updater" && it.depth() == 0) {
            size = fs::file_size(o.updater, ec);
        }
        // Rounds up to whole pages: 5000 bytes take 2 pages, 8192 bytes, an empty file takes none,
        // and a directory is counted as one.
        total += (size + page - 1) / page * page + (it->is_directory(ec) ? page : 0);
    }
    return total;
}

std::string mib(unsigned long long bytes)
{
    char buf[32];
    // Small sizes are rounded up, so that 1 byte shows as "1 KiB" and not as nothing. 1572864
    // bytes show as "1.5 MiB".
    if (bytes < (1 << 20)) {
        std::snprintf(buf, sizeof buf, "%llu KiB", (bytes + 1023) >> 10);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return buf;
}

// What the described appliance cannot take of this patch: "" when nothing.
std::string does_not_fit(const Setup& setup)
{
    // Checks the upgrade volume alone, since the patch is copied there. Whether free= can be met
    // is left to build(), which measures the real file system.
    const VolumeSpec& v = setup.spec.volumes.front();
    unsigned long long need = patch_bytes(setup.options);
    for (const FileSpec& f : setup.spec.files) {
        // The slash keeps a file below /volume10 from being counted for /volume1.
        if (f.path.rfind(v.path + "/", 0) == 0) {
            need += (f.size + 4095) / 4096 * 4096;
        }
    }
    if (need <= v.size) {
        return {};
    }
    // A line number of 0 marks the default volume, which no line of the description states, so the
    // message has no line to point to.
    std::string where = v.line != 0 ? setup.spec.file + ":" + std::to_string(v.line) + ": volume " + v.path
                                    : setup.spec.file + ": the default upgrade volume " + v.path;
    return where + " (" + mib(v.size) + ") cannot hold the patch (" + mib(need) + "), which each case copies onto it";
}

// The notes of the report on what the rehearsal did to the patch's copy.
void eMMC_rd_line(Setup& setup)
{
    // Without eMMC or without an rd.bin in the patch there is nothing to do. Otherwise there are
    // three ends: the list has the installed file's line and nothing changes, a real file's line
    // is missing and the clean run will be failed, or a made-up file's line is written into each
    // copy.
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
        // A real file's line is a finding about the patch and must not be papered over, so it is
        // kept for gate_clean() and the list stays as it is.
        if (!f.from.empty()) {
            setup.missingRdLine = sandbox::checksumLine(f.from, "rd.gz");
            // Takes off the line's newline, so that it can be quoted inside the message.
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

// What the gate says of the clean run: it must complete (or, for a negative
// test, be refused with the expected status).
sw::Outcome gate_clean(const Setup& setup, sw::Outcome clean)
{
    const Options& o = setup.options;
    // Comes before everything else, the expected refusal included: a patch that cannot install
    // fails whatever the run itself did.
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
    // The updater's message may end in newlines, which would break the one-line reason.
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    if (o.expectRefused) {
        // Verdict and status must both match. A run that had already failed for a reason of its
        // own keeps that reason, as the change below applies to runs that pass.
        bool expected = clean.verdict == sw::Verdict::Refused && clean.status == *o.expectRefused;
        if (!expected && clean.passes()) {
            clean.verdict = sw::Verdict::Failed;
            clean.failure = "not-refused";
            clean.reason = "expected a refusal with exit " + std::to_string(*o.expectRefused) +
                           ", but the clean run ended " + ended + message;
        }
        return clean;
    }
    // For the other cases these two are outcomes in their own right. Made Failed here, they also
    // keep rehearse() from going on to faults and power cuts.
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
    // Read in blocks of 64 KiB, so the file's size does not matter for memory.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
    }
    ::close(fd);
    // A read error gives "" and not the digest of the part read so far, which would look like that
    // of a different file.
    if (n < 0) {
        return {};
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Where a case stands in the rehearsal's list: by kind, then by the cut
// or fault itself, never by the order the clean run happened to take.
std::tuple<int, bool, std::string, std::string, long, bool> case_key(const Case& c)
{
    // Needs a point. The clean run has none, but it is never in the list that is sorted.
    const sw::Point& p = *c.point;
    // Flash faults sort before power cuts. The count nth is compared as a number, so 2 comes
    // before 10, and false sorts before true, which puts a cut's clean rerun just ahead of its
    // failing one.
    return {c.kind == "flash-fault" ? 0 : 1, p.flash, p.op, p.where, p.nth, c.failingRerun};
}

}  // namespace

// Defaults and exit statuses are stated here in words and kept elsewhere in the code, such as one
// job per core and the statuses 0, 1, 2 and 130, so a change to one needs the other.
const char* usage()
{
    return "usage: kest-rehearse PATCH_DIR [--appliance FILE] [--power-cuts[=all]] [--faults] [--jobs N]\n"
           "                     [--json FILE] [--junit FILE] [--updater PATH] [--expect-refused CODE]\n"
           "                     [--allow-exit CODE] [--plant FAULT] [--case-timeout SECONDS]\n"
           "                     [--budget SECONDS] [--shard K/N] [--list-cases]\n"
           "       kest-rehearse merge REPORT.json... [--json FILE] [--junit FILE]\n"
           "Runs the patch's own updater on a simulated appliance as the upgrade front end runs it (the upgrade,\n"
           "then -a on the recover patch; on a cluster node also -p, -k pre and, after the reboot, -k post)\n"
           "and judges what each case left:\n"
           "  (always)            the clean run: it must complete\n"
           "  --faults            each flash request of the clean run failing in turn (and the two after it of\n"
           "                      its kind: the update tries three times)\n"
           "  --power-cuts        the run cut just before each kind of file-system change and flash request\n"
           "                      (the first and the last of each, a few between when many), then run again;\n"
           "                      every other cut also followed by a rerun that fails, then a clean run;\n"
           "                      =all: before every single one, each also with a failing rerun\n"
           "  --appliance FILE    the appliance description (default: the MTD-only example,\n"
           "                      sim/rehearse/appliances/mtd.appliance)\n"
           "  --jobs N            cases run at once (default: one per core)\n"
           "  --json FILE         the report as JSON (sim/rehearse/report.schema.json)\n"
           "  --junit FILE        the report as JUnit XML, one test case per case\n"
           "  --updater PATH      run this updater on the patch's payload instead of the patch's own\n"
           "  --expect-refused CODE  a negative test: the clean run must be refused with exit CODE\n"
           "  --allow-exit CODE   a run that completed the update may exit CODE (e.g. 23) and pass\n"
           "  --plant FAULT       self-test: plant a fault the rehearsal must report FAILED\n"
           "                      (--plant list names them)\n"
           "  --case-timeout SECONDS  a case, and each run in it, that takes longer is FAILED (default 300)\n"
           "  --budget SECONDS    the whole rehearsal's time: then the running cases are stopped and they and\n"
           "                      the rest reported not run (skipped); the rehearsal does not pass\n"
           "  --list-cases        run the clean run, then print the whole case list (index and name), run none\n"
           "  --shard K/N         run the Kth of N parts of the case list (the clean run in each), for N\n"
           "                      machines; merge their JSON reports into one with kest-rehearse merge\n"
           "The JSON and JUnit reports are rewritten as cases end (at most once a second), marked incomplete\n"
           "until the rehearsal ends. The case list and its names depend only on the patch and the options.\n"
           "Each case builds a fresh appliance. Outcomes: completed, completed with a non-zero exit (FAILED\n"
           "unless allowed), refused before any change, restored, or FAILED with the reason. Exit status 0\n"
           "when every case ran and passed, 1 when not, 2 for bad input, 130 when interrupted; merge: 0 when the\n"
           "merged reports passed, 1 when not, 2 when they are not the shards of one rehearsal.\n";
}

// Prepares a Setup in the order rehearse() does, but for a sandbox of the caller's, and throws
// where rehearse() would print and return 2. The step for the rd.gz line must stay ahead of
// build(), which acts on its result. Nothing is run or judged here.
std::string build_appliance(sandbox::Sandbox& sb, const Options& options)
{
    Setup setup;
    setup.options = options;
    std::string error;
    std::string description = options.appliance.empty() ? std::string(KEST_REHEARSE_APPLIANCES) + "/mtd.appliance"
                                                         : options.appliance;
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

int rehearse(const Options& options)
{
    if (options.plant == "list") {
        for (const PlantedFault& f : planted_faults()) {
            std::cout << f.id << ": " << f.what << (f.emmc ? " (eMMC appliances)" : "")
                      << (f.otherVolume ? " (appliances with a second volume holding a file)" : "") << "\n";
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
    std::string description = options.appliance.empty() ? std::string(KEST_REHEARSE_APPLIANCES) + "/mtd.appliance"
                                                         : options.appliance;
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
        if (options.plant == "earlier-file-deleted" && !volumeFile) {
            return bad_input("the planted fault earlier-file-deleted deletes a file the upgrade volume " + volume.path +
                             " held before the run, and " + setup.spec.file + " puts none there (add a \"file " +
                             volume.path + "/...\" line)");
        }
        if (f->otherVolume && setup.spec.volumes.size() < 2) {
            return bad_input("the planted fault " + options.plant + " needs an appliance with a second volume");
        }
    }
    for (const auto& [path, what] : {std::pair{options.json, "JSON"}, std::pair{options.junit, "JUnit"}}) {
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
    eMMC_rd_line(setup);
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    sw::Subject subject = subject_of(setup);
    subject.timeout = std::chrono::seconds(options.caseTimeout);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    Report report;
    report.options = &options;
    report.patch = patch;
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
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::optional<Scratch> scratch;
    try {
        scratch.emplace();
    } catch (const std::exception& e) {
        return bad_input(e.what());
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
        if (options.json.empty() && options.junit.empty()) {
            return;
        }
        json_object* root = report_json(report);
        for (const auto& [path, write] :
             {std::pair{options.json, &write_json}, std::pair{options.junit, &write_junit}}) {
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
    std::optional<Clock::time_point> deadline;
    if (options.budget > 0) {
        deadline = start + std::chrono::seconds(options.budget);
    }
    const auto caseTimeout = std::chrono::seconds(options.caseTimeout);
    std::cerr << "kest-rehearse: the clean run\n";
    std::string answer;
    bool cleanTimedOut = false;
    Hooks cleanHooks;
    cleanHooks.work = [&subject](size_t) { return reference_text(sw::record(subject)); };
    cleanHooks.begun = [&](size_t) { cases[0].started = utc_text(std::chrono::system_clock::now()); };
    cleanHooks.done = [&](size_t, const std::string& text, double seconds, bool timedOut) {
        answer = text;
        cases[0].seconds = seconds;
        cleanTimedOut = timedOut;
    };
    cleanHooks.progress = [](bool) {};
    Stop stop = run_processes(1, 1, *scratch, cleanHooks, caseTimeout, deadline);
    if (stop == Stop::None && cleanTimedOut) {
        cases[0].outcome = timed_out(cases[0].seconds);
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
        }
        // The same patch and options give the same list, whatever order the
        // clean run took this time; a shard takes every Nth of it.
        std::stable_sort(all.begin(), all.end(), [](const Case& a, const Case& b) { return case_key(a) < case_key(b); });
        for (size_t i = 0; i < all.size(); ++i) {
            all[i].index = i + 1;
            if (i % static_cast<size_t>(options.shards) == static_cast<size_t>(options.shard - 1)) {
                cases.push_back(all[i]);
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
        if (cases.size() > 1) {
            Hooks hooks;
            hooks.work = [&cases](size_t i) { return to_text(outcome_json(cases[i + 1].run())); };
            hooks.begun = [&cases](size_t i) { cases[i + 1].started = utc_text(std::chrono::system_clock::now()); };
            hooks.done = [&](size_t i, const std::string& text, double seconds, bool timedOut) {
                Case& c = cases[i + 1];
                c.outcome = timedOut ? timed_out(seconds) : case_outcome(text);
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
            stop = run_processes(cases.size() - 1, jobs, *scratch, hooks, caseTimeout, deadline);
        }
    }
    report.interrupted = stop == Stop::Signal;
    if (report.interrupted) {
        std::cerr << "kest-rehearse: interrupted (signal " << gSignal << "): every case's appliance is taken down\n";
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
