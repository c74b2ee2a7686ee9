// A simulated appliance for running the real updater binary.
//
// The sandbox root is a tmpfs of its own; inside it the appliance's files
// are ordinary files written by the test, the host's /usr (with an overlay
// of fake appliance tools), /bin, /lib* are bound read-only, /proc holds
// fake files beside a real procfs for the process's own entries, and
// /dev/log is a datagram socket that collects the system log. The program
// runs chrooted there. Every mount lives in the test process's private mount
// namespace (see sandbox::enter_private_namespace), so nothing outlives the
// test and the host's real /tmp, /etc.defaults, /var/log or /run are never
// written.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "contain/capture.hpp"

namespace kestsim {
struct CutPlan;
}

namespace sandbox {

// Call once at the start of main, before any thread exists.
void enter_private_namespace();

struct Result {
    int status = -1;  // exit status (0-255), or -signal
    bool timedOut = false;
    std::string out;
    std::string err;
    std::vector<LogLine> syslog;
    std::string progress;   // /tmp/update.progress, "" when absent
    std::string message;    // /tmp/update.message
    std::string updateLog;  // /var/log/kestupdate.log
    std::vector<std::string> toolCalls;  // fake tool invocations, in order

    bool logged(std::string_view needle) const;
    std::string syslogText() const;
};

// A simulated MTD flash: partitions in flash order, each with its initial
// content (padded with 0xFF); the FIS directory partition is written from
// the others.
struct FlashPart {
    std::string name;
    uint32_t size = 0;
    std::string image;  // content at the start of the partition
    // Where it starts on the chip; by default right after the one before.
    std::optional<uint32_t> base;
};

struct FlashLayout {
    uint32_t eraseSize = 64 * 1024;
    bool locked = true;  // the partitions start locked, as the boot loader leaves them
    std::vector<FlashPart> parts;
};

// The simulation libraries for the programs of one architecture run in a
// sandbox: the flash simulation and the power-cut library, and the name
// the dynamic loader gives that architecture ($PLATFORM).
struct SimLibraries {
    std::string platform;
    std::string mtdsim;
    std::string cut;
};
// Those this build made for its own architecture.
SimLibraries native_libraries();

// The architecture of a program file: "x86_64", "aarch64", another
// machine's number, or "" for what is no ELF program (a script).
std::string machine_of(const std::string& path);

// The build whose updater a sandbox runs: this one's, unless
// KEST_APPLIANCE_BUILD names another build directory (an aarch64 build made
// with KEST_APPLIANCE_ONLY). Its updater then runs under emulation, with
// that build's simulation libraries; the stand-ins for the appliance's
// tools (the checksum tool, dd...) stay this machine's, which load this
// build's. Library code run in this process (Sandbox::call) is this
// build's own, so a sandbox refuses it then.
// A build of this architecture (a sanitized one) may name its own
// kest-rehearse too, which the rehearsal tests then run.
struct ApplianceBuild {
    std::string updater;
    std::optional<SimLibraries> foreign;
    std::string rehearse;  // "" unless that build made one of this architecture
};
const ApplianceBuild& appliance_build();

struct RunOptions {
    std::string cwd = "/";
    // The program to execute when argv[0] is not its path.
    std::string program;
    std::chrono::milliseconds timeout{30000};
    bool privateIpc = true;
    // Called with each new content of the progress file while the program
    // runs: as the test's poll finds it, so some records may pass unseen.
    std::function<void(const std::string&)> onProgress;
    // Called once, with the run held, when the run first shows a progress
    // record beginning with `holdAt`: its programs wait at their next
    // file-system change or new process until the call returns, so that
    // what the call does lands right there. Through the power-cut library,
    // which this installs on a sandbox that has none (the first run's
    // options, then).
    std::string holdAt;
    std::function<void()> onHold;
    // Start the program with SIGCHLD ignored, as a parent may leave it.
    bool ignoreSigchld = false;
    // The descriptor budget the program starts with, soft and hard (what
    // `ulimit -n` sets), its standard streams included; none: the caller's.
    std::optional<unsigned> descriptors;
    // Sandbox::call only: the code sets the appliance up for what is under
    // test (a handler script a peer runs), and is tested on its own
    // elsewhere, so any build's serves, another architecture's appliance
    // build too.
    bool setUpOnly = false;
};

// What another user of the appliance can leave at a name in a shared
// directory such as /tmp.
enum class Planted { File, Link, Fifo, Dir, Socket };

// The status of a path itself, links not followed.
struct PathStat {
    bool exists = false;
    uid_t uid = 0;
    mode_t mode = 0;  // type and permission bits
};

class Sandbox;

// Another user (`uid`) holds the exclusive flock of an appliance file for
// as long as this object lives, as any reader of the file can: the lock is
// taken on a read-only descriptor.
class ForeignLock {
public:
    ForeignLock(const Sandbox& sb, std::string_view path, uid_t uid = 65534);
    ~ForeignLock();
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;
    // Whether the lock was taken.
    [[nodiscard]] bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

class Sandbox {
public:
    // `rootBytes` caps the tmpfs that holds the appliance's own files.
    explicit Sandbox(size_t rootBytes = size_t{512} << 20);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Host path of an appliance path ("/etc.defaults/VERSION"). Its
    // directories are resolved as the appliance resolves them: a link the
    // appliance's programs made (an absolute one, "..") stays within the
    // appliance, never leading the sandbox to this machine's own files. The
    // last component is left as it is (a link there is the link itself).
    [[nodiscard]] std::string host(std::string_view path) const;
    // The same with the last component resolved too: what opening or
    // mounting on `path` reaches.
    [[nodiscard]] std::string resolved(std::string_view path) const;
    // `path` opened as the appliance's programs would open it (O_CLOEXEC
    // added), resolved within the appliance whatever its links are or
    // become meanwhile. -1 with errno on failure.
    [[nodiscard]] int open(std::string_view path, int flags, mode_t mode = 0) const;
    [[nodiscard]] const std::string& root() const { return root_; }

    void write(std::string_view path, std::string_view content, mode_t mode = 0644);
    void mkdir(std::string_view path, mode_t mode = 0755);
    void symlink(std::string_view target, std::string_view path);
    // Plants `kind` at `path` as user `uid` (nobody by default) would: a
    // regular file holding `content`, a symbolic link to `content`, a FIFO
    // or a directory, owned by that user.
    void plant(std::string_view path, Planted kind, std::string_view content = {}, uid_t uid = 65534);
    [[nodiscard]] PathStat lstat(std::string_view path) const;
    // The target of the link at `path`, "" when it is none.
    [[nodiscard]] std::string readLink(std::string_view path) const;
    void remove(std::string_view path);
    [[nodiscard]] bool exists(std::string_view path) const;
    [[nodiscard]] std::string read(std::string_view path) const;

    // A key-value file from "key=value" lines.
    void keyValues(std::string_view path, const std::vector<std::string>& lines);
    // Replaces the whole fake /proc/mounts.
    void procMounts(std::string_view content);
    // Copies the updater under test to `dir`/updater.
    std::string installUpdater(std::string_view dir);
    // A fake appliance tool: a shell script that records its call and can be
    // told to fail (failTool) or hang (hangTool) before running `body`.
    void fakeTool(std::string_view path, std::string_view body = "exit 0");
    void failTool(std::string_view name, int exitCode);
    void hangTool(std::string_view name);
    // Makes /usr writable for the programs run (appliance files under
    // /usr/kest that they rewrite). Files written under /usr before the first
    // run, and by the programs, live on the sandbox root. Call before any run.
    void writableUsr() { writableUsr_ = true; }
    // A size-limited tmpfs at `path` (contents written afterwards land on it).
    void tmpfs(std::string_view path, size_t bytes, mode_t mode = 0755);
    // Another user (`uid`) fills the file system of `path` to its last byte
    // with the file `path`, as anyone may in a shared directory.
    void fill(std::string_view path, uid_t uid = 65534);
    // The installation environment has no /initrd.
    void setNetworkInstall(bool on);
    // A block device node at `path` backed by a loop device over an ext4
    // image of `bytes`, filled with the files under the host directory
    // `content` (may be empty). Detached when the sandbox goes, or the
    // process that made it dies.
    void blockDevice(std::string_view path, size_t bytes, const std::string& content);
    // Programs of another architecture run here too (an aarch64 updater
    // under emulation): their simulation libraries, and a directory of that
    // architecture's own programs (dd) installed over the host's in
    // /usr/bin. Call before the first run.
    void foreign(const SimLibraries& libraries, const std::string& targetTools);
    // Installs a simulated MTD flash (see sim/flash/mtd_sim.cpp): the chip
    // image, /dev/mtdN, /sys/class/mtd/mtdN/name, /proc/mtd and the FIS
    // directory. Programs run in the sandbox then reach it through the
    // simulation library.
    void flash(const FlashLayout& layout);
    // Makes the nth call (0: every call) of `op` on MTD `device` ("*": any)
    // fail: erase write unlock lock info geometry fis corrupt short reserve release.
    void flashFault(const std::string& op, const std::string& device, int nth);
    // `nth` as text: "n", "n+" (the nth call and every later one), "a-b".
    void flashFault(const std::string& op, const std::string& device, const std::string& nth);
    void clearFlashFaults();
    // The whole simulated medium: chip bytes and partition geometry.
    [[nodiscard]] std::string flashState() const;
    // The bytes of MTD device `n` as the table places it now.
    [[nodiscard]] std::string flashPartition(int n) const;
    // The requests the simulation received, one per line.
    [[nodiscard]] std::string flashCalls() const;

    // Power cuts at file-system changes (see sim/cut/power_cut.cpp): the
    // library goes into the sandbox's own /etc/ld.so.preload, so that it
    // reaches every dynamically linked program run there, those started
    // with a cleared environment too. Call before the first run; until a
    // plan is set it only passes the calls on.
    void powerCuts();
    // The next runs record every change they make (cutLog), and every write
    // and backup read of the flash (flashCalls).
    void cutRecord();
    // The next run dies just before the nth change `op` of `key`.
    void cutAt(const std::string& op, long nth, const std::string& key);
    // The nth rename, unlink, rmdir or fsync `op` of `key` in the next run
    // fails with EIO, as on a failing disk; the run goes on.
    void failAt(const std::string& op, long nth, const std::string& key);
    void cutOff();
    [[nodiscard]] std::string cutLog() const;
    // The process table runs full (every new process fails with EAGAIN, as
    // at a pids limit) from the first process started once the progress
    // file showed a record beginning with `record` ("": from the first),
    // for `hold` (negative: for good). Through the power-cut library, which
    // this installs; call before the first run.
    void processLimit(const std::string& record, std::chrono::milliseconds hold);
    // Preloads a library into every program run here, ahead of the power-cut
    // library: a shim between the programs and the system. `byPlatform`
    // gives its build for each architecture whose programs run here
    // ("x86_64", "aarch64"), each program loading its own. Call after
    // powerCuts().
    void preload(const std::string& name, const std::map<std::string, std::string>& byPlatform);

    // The host paths of everything mounted in the sandbox right now.
    [[nodiscard]] std::vector<std::string> mountPoints() const;
    // A mount of the sandbox as the kernel shows it.
    struct Mount {
        std::string point;  // the appliance path
        std::string root;   // what of its file system is there: "/", or what a bind mount shows
        std::string type;
        // The appliance's block device it is of (one blockDevice made), ""
        // for the appliance's own root file system (a bind of its files),
        // else the source the mount names.
        std::string device;
    };
    // The mounts made since `before` (from mountPoints), but those the
    // sandbox makes for running programs at all; oldest first.
    [[nodiscard]] std::vector<Mount> mountsSince(const std::vector<std::string>& before) const;
    // Unmounts them, newest first, each with what is mounted below it.
    void unmountSince(const std::vector<std::string>& before);
    // What a power cut takes beside the run's processes: every file system
    // mounted since `before` (from mountPoints) is gone, and so are the
    // run's volatile files (/tmp/update.*, its work directory in /run).
    void powerCut(const std::vector<std::string>& before);

    // Whether something is mounted at the appliance path right now.
    [[nodiscard]] bool mounted(std::string_view path) const;
    // Mounts the ext4 file system of a device made by blockDevice, and back.
    void mountDevice(std::string_view device, std::string_view path);
    void unmount(std::string_view path);
    // A host program installed at an appliance path under /usr.
    void installTool(std::string_view path, const std::string& hostBinary);
    // Writes `dir`/checksum.kest listing `names` (files in `dir`) as the
    // patch build does.
    void checksumList(std::string_view dir, const std::vector<std::string>& names);

    Result run(const std::vector<std::string>& argv, const RunOptions& opts = {});
    // Runs `fn` in a child process chrooted into the sandbox (for library
    // code that works on fixed absolute paths); its result is the status.
    Result call(const std::function<int()>& fn, const RunOptions& opts = {});

private:
    Result launch(const std::function<void()>& inChild, const RunOptions& opts);
    void installTargetTools(const std::string& dir);
    void installLibrary(const std::string& name, std::string SimLibraries::*which);
    void cutPlan(const kestsim::CutPlan& plan);
    void bindReadOnly(const std::string& source, const std::string& target);
    void mountSystem();

    std::string inRoot(std::string_view path, bool last) const;
    // The sandbox's own files while the appliance's programs may run: the
    // entry at `path` removed, or made anew with `content`, through its
    // directory's descriptor (resolved within the appliance), so that what
    // a program does to the path meanwhile leads nowhere else. Not a tree.
    void removeEntry(std::string_view path);
    void replaceFile(std::string_view path, std::string_view content);

    std::string root_;
    int rootFd_ = -1;  // the root directory, for resolving within it
    std::map<std::string, std::string> loopOf_;  // appliance device -> this machine's loop device
    bool systemMounted_ = false;
    std::vector<std::string> systemMounts_;  // what mountSystem mounted
    std::vector<int> loops_;  // descriptors that hold the loop devices
    bool flash_ = false;
    std::vector<SimLibraries> libraries_ = {native_libraries()};
    bool writableUsr_ = false;
};

// Reproducible pseudo-random content.
std::string bytes(size_t n, uint32_t seed);

// `fd` when it is open on a regular file; else -1, `fd` closed. What the
// sandbox reads of an appliance is its files, never a FIFO that would hold
// it or a device that acts when opened.
int regular_only(int fd);

// All of `content` to `fd`; false when a write fails.
bool write_all(int fd, std::string_view content);
// The flash of an MTD-only model: RedBoot 256 KiB, zImage and rd.gz 1 MiB,
// vendor, RedBoot Config and the FIS directory 64 KiB each, in that order.
FlashLayout applianceFlash(uint32_t eraseSize = 64 * 1024);

// The boot images a patch for the flash models brings, reproducible:
// RedBoot.msys (120 KiB), zImage and rd.bin of the given sizes, vendor
// (2 KiB). For Patch::files.
std::vector<std::pair<std::string, std::string>> boot_images(size_t zImageBytes = 800 << 10,
                                                             size_t rdBytes = 900 << 10);

// One checksum.kest line for the file at `hostPath`, listed as `name`.
std::string checksumLine(const std::string& hostPath, const std::string& name);

// The appliance as it stands before an upgrade: factory configuration and
// version files, /initrd, the lock directory, the upgrade volume with an
// empty patch directory. Version values are overridable per test.
struct Appliance {
    std::string unique = "kestrel_arm64_ks918";
    int major = 6;
    int minor = 2;
    int build = 7400;
    std::string productVersion = "6.2";
    bool emmcBoot = false;
    bool networkInstall = false;  // no /initrd
    bool dualHead = false;
    bool raid = true;                          // system partition /dev/md0, else /dev/sda1
    size_t systemPartitionBytes = 64 << 20;    // a real ext4 behind a loop device; 0 for none
    size_t volumeBytes = 64 << 20;             // /volume1 as a tmpfs of this size; 0 for a plain directory
    std::string mounts;                        // /proc/mounts; empty for the default table
    std::string patchDir = "/volume1/upd@te";

    void apply(Sandbox& sb) const;
};

// The patch's VERSION file, with the sizes in KiB.
struct PatchVersion {
    std::string unique = "kestrel_arm64_ks918";
    int major = 6;
    int minor = 3;
    int build = 7500;
    std::string productVersion = "6.3";
    long long extractSize = 1024;
    long long packageExtractSize = 512;
    long long indexdbExtractSize = 0;

    void write(Sandbox& sb, std::string_view dir) const;
};

// A scenario's fixture: may change the appliance and patch values before
// they are applied, and write files of its own.
using Fixture = std::function<void(Sandbox&, Appliance&, PatchVersion&)>;

// Runs the fixture, applies the appliance, writes the patch's VERSION into
// `patchDir` unless the fixture left one there, and installs the updater.
// The updater's path.
std::string prepare(Sandbox& sb, const Fixture& fixture, const std::string& patchDir);

// A whole patch as the upgrade front end unpacks it: the root archive
// (an xz-compressed tar), packages and the index archive, the VERSION file
// with the real unpacked sizes, the updater, and the patch's checksum.kest
// for the files the recover patch takes.
struct Patch {
    PatchVersion version;
    size_t rootBytes = 2 << 20;  // size of the files in the root archive
    bool archive = true;
    bool packages = true;
    bool noFlash = true;
    bool corruptArchive = false;  // cut the compressed archive in half
    // The checksum list also names the payload the run stages (hda1.tgz,
    // indexdb.txz, the packages), as a release build's list does.
    bool listPayload = false;
    // The user texts the full-volume check (-p) shows, in English.
    bool texts = false;
    // More files of the patch (boot images...), name and content.
    std::vector<std::pair<std::string, std::string>> files;

    // Builds the patch into `dir`; returns the updater's path there.
    std::string build(Sandbox& sb, const std::string& dir);
};

}  // namespace sandbox
