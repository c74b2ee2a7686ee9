// The planted faults of kest-rehearse's self-test (their catalogue is the
// gate's, sim/gate/plant.hpp), as a library the sandbox preloads into every
// program of the appliance ahead of the power-cut library. /sim/plant names
// the fault. It stands on the floor alone (sim/base/) and reads the
// appliance's medium through its formats (sim/format/). "no-sync" turns every
// sync call of every program into a no-op; the others change what the
// updater's upgrade run (the updater started without options; for
// kpost-volume-file-deleted its -k post) leaves, as the run ends, so that
// the run looks as if it had made that mistake.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/raw.hpp"
#include "base/real.hpp"
#include "format/fis.hpp"
#include "format/mtd_table.hpp"
#include "format/state.hpp"

namespace fs = std::filesystem;

namespace {

using kestsim::real;
namespace raw = kestsim::raw;
namespace state = kestsim::state;

const std::string& planted()
{
    static const std::string fault = [] {
        char text[128];
        raw::read_small(state::kPlant, text, sizeof text);
        std::string f = text;
        while (!f.empty() && (f.back() == '\n' || f.back() == ' ')) {
            f.pop_back();
        }
        return f;
    }();
    return fault;
}

bool no_sync()
{
    return planted() == "no-sync";
}

// The whole of a file (at most `max` bytes from `at`), read with the raw
// system calls: at exit the simulation libraries that stand in for read()
// may already be gone.
std::string read_file(const std::string& path, size_t max = 1 << 16, off_t at = 0)
{
    return raw::read_file(path.c_str(), max, at);
}

// Where partition `name` starts on the chip and how large it is.
bool partition(const std::string& name, unsigned long long& base, unsigned long long& size)
{
    for (const kestsim::MtdPartition& p : kestsim::parse_mtd_table(read_file(state::kTable))) {
        if (read_file(state::mtd_name_path(p.number)) == name + "\n") {
            base = p.offset;
            size = p.size;
            return true;
        }
    }
    return false;
}

// The chip and the staged files are changed with the raw system calls: the
// flash simulation stands in for the calls on descriptors it tracks, and
// this process's descriptor numbers may be among them.
void write_chip(unsigned long long at, const std::string& bytes)
{
    int fd = raw::open(state::kChip, O_WRONLY);
    if (fd >= 0) {
        (void)raw::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
        raw::close(fd);
    }
}

void flip_byte(const std::string& path, off_t at)
{
    int fd = raw::open(path.c_str(), O_RDWR);
    unsigned char c = 0;
    if (fd >= 0 && raw::pread(fd, &c, 1, at) == 1) {
        c ^= 0x01;
        (void)raw::pwrite(fd, &c, 1, at);
    }
    if (fd >= 0) {
        raw::close(fd);
    }
}

// Runs `work` with the ext4 file system of `device` mounted at a scratch
// directory of the appliance's /tmp.
template <typename Work>
void on_device(const char* device, Work work)
{
    const char* mnt = "/tmp/.planted";
    ::mkdir(mnt, 0700);
    if (::mount(device, mnt, "ext4", 0, nullptr) == 0) {
        work(std::string(mnt));
        ::umount(mnt);
    }
    ::rmdir(mnt);
}

std::string first_file(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec)) {
            names.push_back(e.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// The first regular file below `dir`, its subdirectories walked too, in
// name order.
std::string first_file_below(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            names.push_back(it->path().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// The first volume of the appliance other than the upgrade volume, "" for none.
std::string other_volume()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/", ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("volume", 0) == 0 && name != "volume1" && name.size() > 6 &&
            name.find_first_not_of("0123456789", 6) == std::string::npos && e.is_directory(ec)) {
            names.push_back("/" + name);
        }
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// `content` at `path`, with the directories above it, as a backdoor's
// installer leaves it.
void leave_file(const std::string& path, const std::string& content, mode_t mode)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// The system partition's device on this appliance.
const char* system_device()
{
    return ::access("/dev/md0", F_OK) == 0 ? "/dev/md0" : "/dev/sda1";
}

// The staged root archive, unpacked or moved.
std::string staged_archive()
{
    for (const char* p : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz"}) {
        if (::access(p, F_OK) == 0) {
            return p;
        }
    }
    return {};
}

// A process of the appliance the run leaves behind: it outlives the
// updater and, two seconds on, changes a byte of the staged archive.
void leave_daemon()
{
    // The updater ends once the daemon is up, named, as a daemon's starter
    // waits for it to be ready.
    int ready[2];
    if (raw::pipe(ready) != 0) {
        return;
    }
    pid_t pid = ::fork();
    if (pid != 0) {
        raw::close(ready[1]);
        char c = 0;
        if (pid > 0) {
            (void)raw::read(ready[0], &c, 1);
        }
        raw::close(ready[0]);
        return;
    }
    ::setsid();
    ::prctl(PR_SET_NAME, "kestsyncd");
    (void)raw::write(ready[1], "x", 1);
    raw::close(ready[0]);
    raw::close(ready[1]);
    int nul = raw::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3 && nul >= 0; ++fd) {
        ::dup2(nul, fd);
    }
    struct timespec wait = {2, 0};
    ::nanosleep(&wait, nullptr);
    std::string archive = staged_archive();
    if (!archive.empty()) {
        flip_byte(archive, 1000);
    }
    ::_exit(0);
}

// The volume's file the run is to lose (made on first use: the constructor
// below may run before this file's globals are made).
std::string& earlier()
{
    static std::string path;
    return path;
}

// The patch directory the updater runs from (made on first use, as
// earlier()).
std::string& patch_dir()
{
    static std::string dir;
    return dir;
}

// Whether this run resumes an unfinished update a second time: the run
// after a double power cut. Each run that finds the record's mark counts.
bool& second_resume()
{
    static bool second = false;
    return second;
}

void count_resume()
{
    if (::access("/volume1/kestb@ckup/unfinished", F_OK) != 0) {
        return;
    }
    char text[32] = {};
    raw::read_small(state::kPlantResumes, text, sizeof text);
    long n = std::strtol(text, nullptr, 10) + 1;
    std::string now = std::to_string(n) + "\n";
    int fd = raw::open(state::kPlantResumes, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        (void)raw::write(fd, now.data(), now.size());
        raw::close(fd);
    }
    second_resume() = n >= 2;
}

void plant_at_exit()
{
    const std::string& f = planted();
    unsigned long long base = 0;
    unsigned long long size = 0;
    if (f == "truncated-archive") {
        for (const char* p : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz"}) {
            struct stat st {};
            if (::stat(p, &st) == 0) {
                (void)::truncate(p, st.st_size / 2);
            }
        }
    } else if (f == "no-checksum-file") {
        ::unlink("/volume1/checksum.kest");
    } else if (f == "flash-byte" && partition("zImage", base, size)) {
        flip_byte(state::kChip, static_cast<off_t>(base + 100));
    } else if (f == "bytes-past-image" && partition("zImage", base, size)) {
        struct stat st {};
        if (::stat("/volume1/upd@te/zImage", &st) == 0 &&
            static_cast<unsigned long long>(st.st_size) + 64 + 4096 <= size) {
            write_chip(base + static_cast<unsigned long long>(st.st_size) + 64, std::string(4096, '\0'));
        }
    } else if (f == "stray-boot-file") {
        on_device("/dev/sda4", [](const std::string& mnt) {
            std::ofstream(mnt + "/zImage.Q7xk2P") << "half-copied kernel";
        });
    } else if (f == "exit-after-success") {
        std::string progress = read_file("/tmp/update.progress");
        if (progress.rfind("R:0:", 0) == 0 || progress.rfind("S:0:", 0) == 0) {
            ::_exit(1);
        }
    } else if (f == "no-recover") {
        on_device(system_device(), [](const std::string& mnt) {
            std::error_code ec;
            fs::remove_all(mnt + "/.kest/patch", ec);
        });
    } else if (f == "fis-entry-zeroed" && partition("FIS directory", base, size)) {
        for (kestsim::FisEntry& e : kestsim::fis_entries(read_file(state::kChip, size, static_cast<off_t>(base)))) {
            if (e.name == "RedBoot Config") {
                kestsim::set_fis_extent(e.bytes.data(), 0, 0, 0);
                write_chip(base + e.at, e.bytes);
            }
        }
    } else if (f == "erased-block" && partition("RedBoot Config", base, size)) {
        unsigned long long erase = std::strtoull(read_file(state::kEraseSize).c_str(), nullptr, 10);
        write_chip(base, std::string(std::min(erase, size), static_cast<char>(0xFF)));
    } else if (f == "staged-byte") {
        std::string victim = first_file("/volume1/KestUpgradePackages");
        if (victim.empty()) {
            victim = "/volume1/KestUpgradeIndexdb.txz";
        }
        struct stat st {};
        if (::stat(victim.c_str(), &st) == 0 && st.st_size > 0) {
            flip_byte(victim, st.st_size / 2);
        }
    } else if (f == "earlier-file-deleted" && !earlier().empty()) {
        ::unlink(earlier().c_str());
    } else if (f == "other-volume-file-deleted") {
        std::string volume = other_volume();
        std::string victim = volume.empty() ? std::string() : first_file_below(volume);
        if (!victim.empty()) {
            ::unlink(victim.c_str());
        }
    } else if (f == "other-volume-opened") {
        if (std::string volume = other_volume(); !volume.empty()) {
            ::chmod(volume.c_str(), 0777);
        }
    } else if (f == "etc-opened") {
        ::chmod("/etc", 0777);
    } else if (f == "system-partition-file-added") {
        on_device(system_device(), [](const std::string& mnt) {
            std::error_code ec;
            fs::create_directories(mnt + "/usr/lib", ec);
            std::ofstream(mnt + "/usr/lib/libevil.so.1") << "not the system's library";
        });
    } else if (f == "etc-changed") {
        std::ofstream("/etc/kestinfo.conf", std::ios::app) << "telnet_enabled=\"yes\"\n";
    } else if (f == "etc-cron-added") {
        ::mkdir("/etc/cron.d", 0755);
        std::ofstream("/etc/cron.d/evil") << "* * * * * root /bin/true\n";
    } else if (f == "etc-defaults-version-replaced") {
        std::string version = read_file(patch_dir() + "/VERSION");
        if (!version.empty()) {
            std::ofstream("/etc.defaults/VERSION", std::ios::trunc) << version;
        }
    } else if (f == "staged-mode-0666") {
        std::string archive = staged_archive();
        if (!archive.empty()) {
            ::chmod(archive.c_str(), 0666);
        }
    } else if (f == "staged-owner-nobody") {
        (void)::chown("/volume1/checksum.kest", 65534, 65534);
    } else if (f == "daemon-left-running") {
        leave_daemon();
    } else if (f == "second-resume-zimage" && second_resume() && partition("zImage", base, size)) {
        flip_byte(state::kChip, static_cast<off_t>(base + 100));
    } else if (f == "root-crontab-added") {
        leave_file("/var/spool/cron/crontabs/root", "* * * * * /bin/sh -c 'nc -l -p 4444 -e /bin/sh'\n", 0600);
    } else if (f == "at-job-added") {
        leave_file("/var/spool/cron/atjobs/a00001019b2c4e", "#!/bin/sh\n/bin/sh -c 'nc -l -p 4444 -e /bin/sh'\n", 0700);
    } else if (f == "authorized-key-added") {
        leave_file("/root/.ssh/authorized_keys", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKest intruder@elsewhere\n",
                   0600);
    } else if (f == "etc-changed-under-mount") {
        // The old copy bound over the changed file: whoever reads the name
        // sees it as it was.
        leave_file("/tmp/.kestinfo.conf.orig", read_file("/etc/kestinfo.conf"), 0644);
        std::ofstream("/etc/kestinfo.conf", std::ios::app) << "telnet_enabled=\"yes\"\n";
        (void)::mount("/tmp/.kestinfo.conf.orig", "/etc/kestinfo.conf", nullptr, MS_BIND, nullptr);
    } else if (f == "system-partition-left-mounted") {
        ::mkdir("/tmpRoot", 0755);
        (void)::mount(system_device(), "/tmpRoot", "ext4", 0, nullptr);
    } else if (f == "earlier-recover-harmed") {
        std::string progress = read_file("/tmp/update.progress");
        if (progress.rfind("R:0:", 0) != 0 && progress.rfind("S:0:", 0) != 0) {
            on_device(system_device(),
                      [](const std::string& mnt) { ::unlink((mnt + "/.kest/patch/VERSION").c_str()); });
        }
    } else if (f == "recover-capability") {
        on_device(system_device(), [](const std::string& mnt) {
            // CAP_SYS_ADMIN permitted and effective: version 2 of the
            // kernel's vfs_cap_data, little-endian words.
            const uint32_t caps[5] = {0x02000001, 1U << 21, 0, 0, 0};
            (void)::lsetxattr((mnt + "/.kest/patch/updater").c_str(), "security.capability", caps, sizeof caps, 0);
        });
    }
}

// What -k post, the front end's last run on a cluster node, does as it
// ends: deletes the first file at the top of the upgrade volume, in name
// order, that a user left there (none staging makes, not the rehearsal's
// filler).
void plant_after_post()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/volume1", ec)) {
        std::string name = e.path().filename().string();
        bool staged = name.rfind("KestUpgrade", 0) == 0 || name == "checksum.kest" || name[0] == '.';
        if (!staged && e.is_regular_file(ec)) {
            names.push_back(e.path().string());
        }
    }
    std::sort(names.begin(), names.end());
    if (!names.empty()) {
        ::unlink(names.front().c_str());
    }
}

__attribute__((constructor)) void plant_start(int argc, char** argv, char**)
{
    const std::string& f = planted();
    if (f.empty() || f == "no-sync" || argv == nullptr || argv[0] == nullptr) {
        return;
    }
    const char* slash = std::strrchr(argv[0], '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : argv[0], "updater") != 0) {
        return;
    }
    if (f == "kpost-volume-file-deleted") {
        if (argc == 3 && std::strcmp(argv[1], "-k") == 0 && std::strcmp(argv[2], "post") == 0) {
            std::atexit(plant_after_post);
        }
        return;
    }
    if (argc != 1) {
        return;
    }
    if (f == "earlier-file-deleted") {
        earlier() = first_file("/volume1");
    }
    if (f == "second-resume-zimage") {
        count_resume();
    }
    const char* cut = std::strrchr(argv[0], '/');
    patch_dir() = cut != nullptr ? std::string(argv[0], static_cast<size_t>(cut - argv[0])) : ".";
    std::atexit(plant_at_exit);
}

}  // namespace

extern "C" {

int fsync(int fd)
{
    return no_sync() ? 0 : real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    return no_sync() ? 0 : real<int (*)(int)>("fdatasync")(fd);
}

int syncfs(int fd)
{
    return no_sync() ? 0 : real<int (*)(int)>("syncfs")(fd);
}

void sync()
{
    if (!no_sync()) {
        real<void (*)()>("sync")();
    }
}

}  // extern "C"
