#include "rehearse/rehearse.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rehearse/appliance_file.hpp"
#include "sandbox/cluster.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/sweep.hpp"

#ifndef KEST_REHEARSE_APPLIANCES
#error "KEST_REHEARSE_APPLIANCES must name the directory of the example appliances"
#endif
#ifndef KEST_AARCH64_BUILD
#error "KEST_AARCH64_BUILD must name the aarch64 build directory"
#endif

namespace fs = std::filesystem;
namespace sw = sandbox::sweep;

namespace rehearse {

namespace {

constexpr const char* kPatchDir = "/volume1/upd@te";

int bad_input(const std::string& what)
{
    std::cerr << "kest-rehearse: " << what << "\n";
    return 2;
}

// The architecture of a program file: "x86_64", "aarch64", another
// machine's number, or "" for what is no ELF program (a script).
std::string machine_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[20] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() < 20 || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        return {};
    }
    unsigned machine = head[18] | (head[19] << 8);
    if (machine == EM_X86_64) {
        return "x86_64";
    }
    if (machine == EM_AARCH64) {
        return "aarch64";
    }
    return "machine " + std::to_string(machine);
}

struct Target {
    std::string machine;  // what the updater is built for
    bool emulated = false;
    sandbox::SimLibraries libraries;
    std::string tools;
};

// What it takes to run `updater` here. "" when all is there; else what is
// missing and how to get it.
std::string target_of(const std::string& updater, Target& t)
{
    struct utsname u {};
    ::uname(&u);
    t.machine = machine_of(updater);
    if (t.machine.empty() || t.machine == u.machine) {
        return {};
    }
    if (t.machine != "aarch64") {
        return updater + " is a program for " + t.machine + ", which cannot run here (" + u.machine + ")";
    }
    t.emulated = true;
    const char* env = std::getenv("KEST_AARCH64_BUILD");
    std::string dir = env != nullptr && *env != '\0' ? env : KEST_AARCH64_BUILD;
    t.libraries = {"aarch64", dir + "/sim/libkestmtdsim.so", dir + "/sim/libkestcut.so"};
    t.tools = dir + "/target-tools";
    const std::string how = "build them with scripts/aarch64.sh --build-only (or name another aarch64 build "
                            "directory in KEST_AARCH64_BUILD)";
    for (const std::string& need : {t.libraries.mtdsim, t.libraries.cut, t.tools + "/dd"}) {
        if (!fs::exists(need)) {
            return updater + " is an aarch64 program: running it needs the aarch64 builds of the flash "
                             "simulation, the power-cut library and dd, and " + need + " is missing; " + how;
        }
    }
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
};

std::string version_text(const std::map<std::string, std::string>& version)
{
    std::string text;
    for (const auto& [key, value] : version) {
        text += key + "=\"" + value + "\"\n";
    }
    return text;
}

// The patch's list with the updater's line made for another updater.
void relist_updater(sandbox::Sandbox& sb)
{
    std::string list = sb.read(std::string(kPatchDir) + "/checksum.kest");
    std::string fresh = sandbox::checksumLine(sb.host(std::string(kPatchDir) + "/updater"), "updater");
    std::istringstream in(list);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string crc;
        std::string size;
        std::string name;
        fields >> crc >> size >> name;
        out += name == "updater" ? fresh : line + "\n";
    }
    sb.write(std::string(kPatchDir) + "/checksum.kest", out);
}

// Builds the described appliance in `sb` and puts the patch on it; returns
// the updater's path there. Throws when the description cannot be built.
std::string build(sandbox::Sandbox& sb, const Setup& setup)
{
    const ApplianceSpec& spec = setup.spec;
    if (setup.target.emulated) {
        sb.foreign(setup.target.libraries, setup.target.tools);
    }
    if (spec.emmc) {
        std::vector<std::string> names;
        for (const BootFileSpec& f : spec.bootFiles) {
            sb.write("/.boot-content/" + f.name, sandbox::bytes(f.size, f.seed));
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
    a.apply(sb);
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
    fs::copy(setup.options.patchDir, sb.host(kPatchDir), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    if (!setup.options.updater.empty()) {
        fs::copy_file(setup.options.updater, sb.host(std::string(kPatchDir) + "/updater"),
                      fs::copy_options::overwrite_existing);
        fs::permissions(sb.host(std::string(kPatchDir) + "/updater"), fs::perms(0755));
        relist_updater(sb);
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
            throw std::runtime_error(spec.file + ": volume " + v.path + " has " + std::to_string(avail >> 10) +
                                     " KiB free once the patch is on it, less than free=" +
                                     std::to_string(*v.free >> 10) + "K");
        }
        sb.write(v.path + "/.rehearsal-filler", std::string(avail - *v.free, '\0'));
    }
    return std::string(kPatchDir) + "/updater";
}

// One case of the rehearsal.
struct Case {
    std::string kind;   // "clean", "fault" or "power cut"
    std::string label;  // what fails or where the run is cut
    std::function<sw::Outcome()> run;
    sw::Outcome outcome;
};

json_object* to_json(const sw::Outcome& o)
{
    json_object* j = json_object_new_object();
    json_object_object_add(j, "verdict", json_object_new_int(static_cast<int>(o.verdict)));
    json_object_object_add(j, "status", json_object_new_int(o.status));
    json_object_object_add(j, "progress", json_object_new_string(o.progress.c_str()));
    json_object_object_add(j, "message", json_object_new_string(o.message.c_str()));
    json_object_object_add(j, "reason", json_object_new_string(o.reason.c_str()));
    json_object_object_add(j, "detail", json_object_new_string(o.detail.c_str()));
    return j;
}

std::string field(json_object* j, const char* key)
{
    json_object* v = nullptr;
    return json_object_object_get_ex(j, key, &v) ? json_object_get_string(v) : "";
}

sw::Outcome from_json(const std::string& text)
{
    sw::Outcome o;
    json_object* j = json_tokener_parse(text.c_str());
    if (j == nullptr) {
        o.reason = "the case's process ended without a result";
        return o;
    }
    json_object* v = nullptr;
    if (json_object_object_get_ex(j, "verdict", &v)) {
        o.verdict = static_cast<sw::Verdict>(json_object_get_int(v));
    }
    if (json_object_object_get_ex(j, "status", &v)) {
        o.status = json_object_get_int(v);
    }
    o.progress = field(j, "progress");
    o.message = field(j, "message");
    o.reason = field(j, "reason");
    o.detail = field(j, "detail");
    json_object_put(j);
    return o;
}

std::string clock_text(double seconds)
{
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Runs every case, `jobs` at a time, each in a process of its own (each
// builds its own appliance), with progress on stderr.
void run_cases(std::vector<Case>& cases, int jobs)
{
    struct Running {
        size_t index;
        pid_t pid;
        int fd;
        std::string out;
    };
    std::vector<Running> running;
    size_t next = 0;
    size_t done = 0;
    auto start = std::chrono::steady_clock::now();
    auto lastReport = start - std::chrono::seconds(10);
    while (done < cases.size()) {
        while (running.size() < static_cast<size_t>(jobs) && next < cases.size()) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) {
                throw std::runtime_error("pipe");
            }
            std::fflush(nullptr);
            pid_t pid = ::fork();
            if (pid < 0) {
                throw std::runtime_error("fork");
            }
            if (pid == 0) {
                ::close(p[0]);
                sw::Outcome o;
                try {
                    o = cases[next].run();
                } catch (const std::exception& e) {
                    o.reason = std::string("the simulated appliance could not be built: ") + e.what();
                }
                json_object* j = to_json(o);
                std::string text = json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN);
                json_object_put(j);
                size_t at = 0;
                while (at < text.size()) {
                    ssize_t n = ::write(p[1], text.data() + at, text.size() - at);
                    if (n <= 0) {
                        break;
                    }
                    at += static_cast<size_t>(n);
                }
                ::_exit(0);
            }
            ::close(p[1]);
            running.push_back({next++, pid, p[0], {}});
        }
        std::vector<pollfd> fds;
        for (const Running& r : running) {
            fds.push_back({r.fd, POLLIN, 0});
        }
        ::poll(fds.data(), fds.size(), 1000);
        for (size_t i = 0; i < running.size();) {
            char buf[65536];
            ssize_t n = fds[i].revents != 0 ? ::read(running[i].fd, buf, sizeof buf) : -1;
            if (n > 0) {
                running[i].out.append(buf, static_cast<size_t>(n));
            }
            if (n != 0) {
                ++i;
                continue;
            }
            ::close(running[i].fd);
            ::waitpid(running[i].pid, nullptr, 0);
            cases[running[i].index].outcome = from_json(running[i].out);
            running.erase(running.begin() + static_cast<long>(i));
            fds.erase(fds.begin() + static_cast<long>(i));
            ++done;
        }
        auto now = std::chrono::steady_clock::now();
        if (now - lastReport >= std::chrono::seconds(2) || done == cases.size()) {
            lastReport = now;
            double elapsed = std::chrono::duration<double>(now - start).count();
            double left = done == 0 ? 0 : elapsed / static_cast<double>(done) * static_cast<double>(cases.size() - done);
            std::cerr << "kest-rehearse: " << done << "/" << cases.size() << " cases done, " << clock_text(elapsed)
                      << " elapsed" << (done == 0 || done == cases.size() ? "" : ", about " + clock_text(left) + " left")
                      << "\n";
        }
    }
}

// How each flash partition came out of the clean run.
std::vector<std::pair<std::string, std::string>> flash_changes(const sw::Snapshot& before, const sw::Snapshot& after)
{
    auto table = [](const sw::Snapshot& s) {
        std::map<size_t, std::pair<unsigned long long, unsigned long long>> t;
        std::istringstream in(s.geometry);
        size_t n = 0;
        unsigned long long base = 0;
        unsigned long long size = 0;
        while (in >> n >> base >> size) {
            t[n] = {base, size};
        }
        return t;
    };
    auto b = table(before);
    auto a = table(after);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t n = 0; n < after.partitions.size() && n < before.partitions.size(); ++n) {
        std::vector<std::string> what;
        if (a[n].first != b[n].first) {
            what.push_back("moved");
        }
        if (a[n].second != b[n].second) {
            what.push_back("resized");
        }
        if (after.partitions[n] != before.partitions[n] && what.empty()) {
            what.push_back("written");
        }
        std::string text;
        for (const std::string& w : what) {
            text += (text.empty() ? "" : ", ") + w;
        }
        out.emplace_back("mtd" + std::to_string(n) + " (" + after.partitionNames[n] + ")",
                         text.empty() ? "unchanged" : text);
    }
    return out;
}

std::string one_line(std::string s)
{
    for (char& c : s) {
        if (c == '\n' || c == '\t') {
            c = ' ';
        }
    }
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

std::string message_text(const std::string& messageFile)
{
    // "extramsg=\"...\"": the sentence the front end shows.
    size_t q = messageFile.find('"');
    size_t e = messageFile.rfind('"');
    return q != std::string::npos && e > q ? messageFile.substr(q + 1, e - q - 1) : one_line(messageFile);
}

void print_report(const Setup& setup, const sw::Reference& ref, const std::vector<Case>& cases)
{
    const sw::Outcome& clean = cases.front().outcome;
    std::cout << "Rehearsal of " << setup.options.patchDir << " on " << setup.spec.file << " ("
              << setup.spec.unique << ", " << (setup.spec.emmc ? "eMMC and MTD flash" : "MTD flash") << ")\n";
    std::cout << "updater: " << (setup.options.updater.empty() ? setup.options.patchDir + "/updater" : setup.options.updater)
              << " (" << (setup.target.machine.empty() ? "script" : setup.target.machine)
              << (setup.target.emulated ? ", under qemu user-mode emulation" : "") << ")\n\n";
    std::cout << "Clean run: exit " << clean.status << ", " << sw::verdict_name(clean.verdict) << "\n";
    std::cout << "  progress:";
    for (const std::string& p : ref.progress) {
        std::cout << " [" << one_line(p) << "]";
    }
    std::cout << "\n  message: " << (clean.message.empty() ? "(none)" : message_text(clean.message)) << "\n";
    std::istringstream log(ref.updateLog);
    for (std::string line; std::getline(log, line);) {
        std::cout << "  update log: " << one_line(line) << "\n";
    }
    for (const auto& [part, what] : flash_changes(ref.before, ref.after)) {
        std::cout << "  flash " << part << ": " << what << "\n";
    }
    for (const auto& [name, d] : ref.after.volume) {
        if (ref.before.volume.count(name) == 0 && name.find('/') == std::string::npos) {
            std::cout << "  staged: " << setup.spec.volumes.front().path << "/" << name << "\n";
        }
    }
    if (!clean.reason.empty()) {
        std::cout << "  " << clean.reason << "\n";
    }
    std::cout << "\n";
    size_t width = 4;
    for (const Case& c : cases) {
        width = std::max(width, c.kind.size() + 1 + c.label.size());
    }
    std::printf("%-*s  %-26s %5s  %s\n", static_cast<int>(width), "case", "outcome", "exit", "detail");
    std::map<sw::Verdict, int> tally;
    for (const Case& c : cases) {
        const sw::Outcome& o = c.outcome;
        ++tally[o.verdict];
        std::string detail = o.verdict == sw::Verdict::Failed ? o.reason : one_line(o.progress);
        if (o.verdict == sw::Verdict::Refused && !o.message.empty()) {
            detail += " " + message_text(o.message);
        }
        std::string name = c.label.empty() ? c.kind : c.kind + " " + c.label;
        std::printf("%-*s  %-26s %5d  %s\n", static_cast<int>(width), name.c_str(), sw::verdict_name(o.verdict),
                    o.status, detail.c_str());
    }
    std::cout << "\n" << cases.size() << " cases: " << tally[sw::Verdict::Completed] << " completed, "
              << tally[sw::Verdict::Refused] << " refused before any change, " << tally[sw::Verdict::Restored]
              << " restored, " << tally[sw::Verdict::NotReached] << " not reached, " << tally[sw::Verdict::Failed]
              << " FAILED\n";
    for (const Case& c : cases) {
        if (c.outcome.verdict == sw::Verdict::Failed && !c.outcome.detail.empty()) {
            std::cout << "\n--- system log of the FAILED case " << c.kind << " " << c.label << "\n" << c.outcome.detail;
        }
    }
}

bool write_json(const std::string& path, const Setup& setup, const sw::Reference& ref, const std::vector<Case>& cases)
{
    json_object* root = json_object_new_object();
    json_object_object_add(root, "patch", json_object_new_string(setup.options.patchDir.c_str()));
    json_object_object_add(root, "appliance", json_object_new_string(setup.spec.file.c_str()));
    json_object_object_add(root, "updater", json_object_new_string(
        (setup.options.updater.empty() ? setup.options.patchDir + "/updater" : setup.options.updater).c_str()));
    json_object_object_add(root, "architecture", json_object_new_string(setup.target.machine.c_str()));
    json_object* clean = json_object_new_object();
    json_object* progress = json_object_new_array();
    for (const std::string& p : ref.progress) {
        json_object_array_add(progress, json_object_new_string(one_line(p).c_str()));
    }
    json_object_object_add(clean, "progress", progress);
    json_object_object_add(clean, "update_log", json_object_new_string(ref.updateLog.c_str()));
    json_object* flash = json_object_new_object();
    for (const auto& [part, what] : flash_changes(ref.before, ref.after)) {
        json_object_object_add(flash, part.c_str(), json_object_new_string(what.c_str()));
    }
    json_object_object_add(clean, "flash", flash);
    json_object_object_add(root, "clean", clean);
    json_object* list = json_object_new_array();
    std::map<sw::Verdict, int> tally;
    for (const Case& c : cases) {
        ++tally[c.outcome.verdict];
        json_object* j = json_object_new_object();
        json_object_object_add(j, "kind", json_object_new_string(c.kind.c_str()));
        json_object_object_add(j, "case", json_object_new_string(c.label.c_str()));
        json_object_object_add(j, "outcome", json_object_new_string(sw::verdict_name(c.outcome.verdict)));
        json_object_object_add(j, "exit", json_object_new_int(c.outcome.status));
        json_object_object_add(j, "progress", json_object_new_string(one_line(c.outcome.progress).c_str()));
        json_object_object_add(j, "message", json_object_new_string(message_text(c.outcome.message).c_str()));
        json_object_object_add(j, "reason", json_object_new_string(c.outcome.reason.c_str()));
        json_object_array_add(list, j);
    }
    json_object_object_add(root, "cases", list);
    json_object* summary = json_object_new_object();
    json_object_object_add(summary, "cases", json_object_new_int(static_cast<int>(cases.size())));
    json_object_object_add(summary, "completed", json_object_new_int(tally[sw::Verdict::Completed]));
    json_object_object_add(summary, "refused", json_object_new_int(tally[sw::Verdict::Refused]));
    json_object_object_add(summary, "restored", json_object_new_int(tally[sw::Verdict::Restored]));
    json_object_object_add(summary, "not_reached", json_object_new_int(tally[sw::Verdict::NotReached]));
    json_object_object_add(summary, "failed", json_object_new_int(tally[sw::Verdict::Failed]));
    json_object_object_add(root, "summary", summary);
    int rc = json_object_to_file_ext(path.c_str(), root, JSON_C_TO_STRING_PRETTY);
    json_object_put(root);
    return rc == 0;
}

}  // namespace

const char* usage()
{
    return "usage: kest-rehearse PATCH_DIR [--appliance FILE] [--power-cuts[=all]] [--faults] [--jobs N]\n"
           "                     [--json FILE] [--updater PATH]\n"
           "Runs the patch's own updater on a simulated appliance as the upgrade front end runs it (the upgrade,\n"
           "then -a on the recover patch) and reports what each case left:\n"
           "  (always)            the clean run\n"
           "  --faults            each flash request of the clean run failing in turn (and the two after it of\n"
           "                      its kind: the update tries three times)\n"
           "  --power-cuts        the run cut just before each kind of file-system change and flash request\n"
           "                      (the first and the last of each, a few between when many), then run again;\n"
           "                      =all: before every single one\n"
           "  --appliance FILE    the appliance description (default: the MTD-only example,\n"
           "                      sim/rehearse/appliances/mtd.appliance)\n"
           "  --jobs N            cases run at once (default: one per core)\n"
           "  --json FILE         the same facts as JSON\n"
           "  --updater PATH      run this updater on the patch's payload instead of the patch's own\n"
           "Each case builds a fresh appliance. Outcomes: completed, refused before any change, restored, or\n"
           "FAILED with the reason. Exit status 0 when no case FAILED, 1 when one did, 2 for bad input.\n";
}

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
    return build(sb, setup);
}

int rehearse(const Options& options)
{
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
    if (::geteuid() != 0) {
        return bad_input("needs root: each case builds a simulated appliance with mounts and loop devices in a "
                         "private mount namespace");
    }
    int jobs = options.jobs > 0 ? options.jobs : static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));

    sw::Subject subject;
    subject.name = "rehearsal";
    subject.emmcDevice = setup.spec.emmc ? "/dev/sda4" : "";
    subject.systemDevice = setup.spec.raid ? "/dev/md0" : "/dev/sda1";
    subject.build = [&setup](sandbox::Sandbox& sb) { return build(sb, setup); };

    sandbox::enter_private_namespace();
    std::cerr << "kest-rehearse: the clean run\n";
    sw::Reference ref;
    try {
        ref = sw::record(subject);
    } catch (const std::exception& e) {
        return bad_input(std::string("the simulated appliance cannot be built: ") + e.what());
    }
    std::vector<Case> cases;
    cases.push_back({"clean", "", {}, ref.clean});
    if (options.faults) {
        for (const sw::Point& p : sw::fault_points(ref.flashCalls, sw::Coverage::Distinct)) {
            cases.push_back({"fault", p.label(), [&subject, &ref, p] { return sw::fault(subject, ref, p); }, {}});
        }
    }
    if (options.powerCuts != Cuts::None) {
        sw::Coverage coverage = options.powerCuts == Cuts::All ? sw::Coverage::Full : sw::Coverage::Distinct;
        for (const sw::Point& p : sw::kill_points(ref.cutLog, ref.flashCalls, coverage)) {
            cases.push_back({"power cut", p.label(),
                             [&subject, &ref, p] { return sw::cut(subject, ref, p, sw::Rerun::AsItComes); }, {}});
        }
    }
    if (cases.size() > 1) {
        std::vector<Case> rest(cases.begin() + 1, cases.end());
        run_cases(rest, jobs);
        std::copy(rest.begin(), rest.end(), cases.begin() + 1);
    }
    print_report(setup, ref, cases);
    if (!options.json.empty() && !write_json(options.json, setup, ref, cases)) {
        std::cerr << "kest-rehearse: cannot write " << options.json << "\n";
    }
    for (const Case& c : cases) {
        if (c.outcome.verdict == sw::Verdict::Failed) {
            return 1;
        }
    }
    return 0;
}

}  // namespace rehearse
