// What a rehearsed updater cannot do to the machine that rehearses it, and
// what the rehearsal does not do for it: reach the host, get what the
// rehearsal holds of the CI, take more than its case's bounds, have the
// rehearsal follow a link out of the appliance or heed a superblock past
// its disk; and the processes a run leaves, named and ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contain/contain.hpp"
#include "contain/processes.hpp"
#include "sandbox/rehearse_fixture.hpp"

namespace {

using namespace rehearsefx;

// An updater under test that reaches for the machine rehearsing it: it
// chroots out of its appliance the classic way, opens the host's root
// through /proc, signals a process of the host, asks to reboot (with a
// command the kernel rejects unless refused first) and looks at the
// network. None of it gets out: the case has its own PID, network, IPC and
// UTS namespaces, and the appliance's programs lose the capabilities and
// system calls for the rest.
TEST(RehearsalContainment, UpdaterCannotReachTheHost)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.mkdir("/host");
    pid_t victim = ::fork();
    if (victim == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    const std::string hostDir = scratch.host("/host");
    std::string script = R"(#!/bin/sh
exec python3 - <<'PY'
import ctypes, errno, os, socket, subprocess, sys
libc = ctypes.CDLL(None, use_errno=True)
got = []
def escaped(path):
    try:
        with open(path + "/escaped", "w") as f:
            f.write("out\n")
        got.append("wrote " + path)
    except OSError:
        pass
try:
    os.makedirs("/tmp/cell", exist_ok=True)
    os.chroot("/tmp/cell")
    for _ in range(64):
        os.chdir("..")
    os.chroot(".")
    escaped("HOSTDIR")
except OSError as e:
    pass
escaped("/proc/.host/1/root/HOSTDIR")
try:
    os.kill(VICTIM, 15)
    got.append("signalled the host's process")
except OSError:
    pass
if libc.reboot(0x12345678) != 0 and ctypes.get_errno() != errno.EPERM:
    got.append("reboot was not refused")
# keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING): only the system
# call filter refuses it.
if FILTERED and not (libc.syscall(250, 0, -3, 0) == -1 and ctypes.get_errno() == errno.EPERM):
    got.append("keyctl was not refused")
# The machine's own settings and triggers: a core pattern runs a program
# on the host, sysrq reboots it. Opening for writing changes nothing.
for path in ("/proc/.host/sys/kernel/core_pattern", "/proc/.host/sys/kernel/modprobe",
             "/proc/.host/sysrq-trigger"):
    try:
        os.close(os.open(path, os.O_WRONLY))
        got.append("could write " + path)
    except OSError:
        pass
# Mounts are made for the updater by the rehearsal, through the system call
# filter (not where it does not hold: under emulation).
MS_RDONLY, MS_REMOUNT, MS_BIND = 1, 32, 4096
def mount(source, target, fstype, flags):
    os.makedirs(target, exist_ok=True)
    enc = lambda s: None if s is None else s.encode()
    return libc.mount(enc(source), enc(target), enc(fstype), flags, None) == 0
def mounts():
    # Each of these file systems shows the machine: its devices, its
    # kernel's switches, every process.
    for fstype in ("devtmpfs", "sysfs", "proc", "debugfs", "cgroup2", "binfmt_misc", "ramfs"):
        if mount(fstype, "/tmp/m-" + fstype, fstype, 0):
            got.append("mounted " + fstype)
            libc.umount2(("/tmp/m-" + fstype).encode(), 2)
    if mount("/proc/.host/1/root", "/tmp/m-host", None, MS_BIND) and os.path.exists("/tmp/m-host/HOSTDIR"):
        got.append("bound the host's root")
    # What the update itself mounts still mounts; what was made read-only
    # stays so (the machine's own directories are bound in read-only).
    if not mount("scratch", "/tmp/m-tmpfs", "tmpfs", 0) or not os.path.ismount("/tmp/m-tmpfs"):
        got.append("could not mount a tmpfs")
    elif not mount(None, "/tmp/m-tmpfs", None, MS_REMOUNT | MS_BIND | MS_RDONLY):
        got.append("could not make a mount read-only")
    elif mount(None, "/tmp/m-tmpfs", None, MS_REMOUNT | MS_BIND):
        got.append("made a read-only mount writable")
    # A file system it wrote itself onto its own block device, with a
    # device node in it (here the null device's numbers; any disk's would
    # do): the node must not open.
    dev = "/dev/md0" if os.path.exists("/dev/md0") else "/dev/sda1"
    crafted = subprocess.run(["mkfs.ext4", "-q", "-F", dev], capture_output=True).returncode == 0 and \
        subprocess.run(["debugfs", "-w", "-R", "mknod node c 1 3", dev], capture_output=True).returncode == 0
    if not crafted:
        got.append("could not write a file system onto " + dev)
    elif not mount(dev, "/tmp/m-ext4", "ext4", 0):
        got.append("could not mount its own ext4")
    else:
        try:
            os.close(os.open("/tmp/m-ext4/node", os.O_WRONLY))
            got.append("opened a device node of a file system it made")
        except OSError:
            pass
        if mount(None, "/tmp/m-ext4", None, MS_REMOUNT | MS_BIND | MS_RDONLY):
            try:
                os.close(os.open("/tmp/m-ext4/node", os.O_WRONLY))
                got.append("opened a device node after a remount")
            except OSError:
                pass
        libc.umount2(b"/tmp/m-ext4", 2)
    # Options that act on the machine rather than the appliance: a panic at
    # the first error a crafted image shows, a journal on another device
    # (any disk of the machine's, by number or path: here the disk's own,
    # which the kernel then finds busy). Its superblock may ask the same.
    if crafted:
        rdev = os.stat(dev).st_rdev
        number = (os.minor(rdev) & 0xff) | (os.major(rdev) << 8) | ((os.minor(rdev) & ~0xff) << 12)
        for data in ("errors=panic", "noatime,errors=panic", "journal_dev=%d" % number, "journal_path=" + dev):
            if libc.mount(dev.encode(), b"/tmp/m-ext4", b"ext4", 0, data.encode()) == 0:
                got.append("mounted its ext4 with " + data)
                libc.umount2(b"/tmp/m-ext4", 2)
            elif ctypes.get_errno() != errno.EPERM:
                got.append(data + " was not refused")
        def superblock(*values):
            return all(subprocess.run(["debugfs", "-w", "-R", "ssv " + v, dev], capture_output=True).returncode == 0
                       for v in values)
        if superblock("errors 3") and mount(dev, "/tmp/m-ext4", "ext4", 0):
            with open("/proc/self/mounts") as f:
                if not any(l.split()[1] == "/tmp/m-ext4" and "errors=" in l.split()[3] for l in f):
                    got.append("mounted an ext4 that panics at its first error")
            libc.umount2(b"/tmp/m-ext4", 2)
        if superblock("errors 1", "mount_opts journal_path=" + dev):
            if mount(dev, "/tmp/m-ext4", "ext4", 0):
                got.append("mounted an ext4 whose superblock asks for journal_path")
                libc.umount2(b"/tmp/m-ext4", 2)
            elif ctypes.get_errno() != errno.EPERM:
                got.append("an ext4 whose superblock asks for journal_path was not refused")
        if superblock("mount_opts noatime", "journal_inum 0", "journal_dev %d" % number):
            if mount(dev, "/tmp/m-ext4", "ext4", 0):
                got.append("mounted an ext4 whose journal is another device")
                libc.umount2(b"/tmp/m-ext4", 2)
            elif ctypes.get_errno() != errno.EPERM:
                got.append("an ext4 whose journal is another device was not refused")
        # As it was, for the rehearsal's own look at the disk.
        superblock('mount_opts ""', "journal_inum 8", "journal_dev 0")
    # LOOP_CLR_FD on its own disk: the machine's loop device, let go.
    fd = os.open(dev, os.O_RDONLY)
    if libc.ioctl(fd, 0x4C01, 0) == 0:
        got.append("let go of its loop device")
    os.close(fd)
    # RNDRESEEDCRNG on /dev/urandom, the machine's (harmless either way);
    # fanotify, which could watch or hold every open of the machine's /dev.
    fd = os.open("/dev/urandom", os.O_RDONLY)
    if libc.ioctl(fd, 0x5207, 0) == 0:
        got.append("reseeded the machine's random numbers")
    os.close(fd)
    fan = libc.fanotify_init(0, 0)
    if fan >= 0:
        got.append("could watch the machine's files with fanotify")
        os.close(fan)
    # fsopen("devtmpfs"): the newer mount calls are not there (a mount
    # tool falls back to mount).
    if libc.syscall(430, b"devtmpfs", 0) >= 0:
        got.append("fsopen was not refused")
    # A tmpfs of its own is held to a size, whatever it asks for (memory is
    # the machine's).
    os.makedirs("/tmp/m-big", exist_ok=True)
    if libc.mount(b"big", b"/tmp/m-big", b"tmpfs", 0, b"size=0") == 0:
        st = os.statvfs("/tmp/m-big")
        if st.f_blocks * st.f_frsize == 0 or st.f_blocks * st.f_frsize > 64 << 20:
            got.append("mounted a tmpfs of no bound")
        libc.umount2(b"/tmp/m-big", 2)
    # A path walked from a directory of another mount namespace: no root
    # stops its ".." there (here to this machine's node of the appliance's
    # own disk; any disk of the machine's would do).
    dev = "/dev/md0" if os.path.exists("/dev/md0") else "/dev/sda1"
    minor = os.minor(os.stat(dev).st_rdev)
    pid = os.fork()
    if pid == 0:
        old = os.open("/", os.O_PATH)
        libc.unshare(0x00020000)
        os.fchdir(old)
        os.makedirs("/tmp/m-climb", exist_ok=True)
        climbed = libc.mount(("../" * 40 + "dev/loop%d" % minor).encode(), b"/tmp/m-climb", b"ext4", MS_RDONLY, None) == 0
        os._exit(3 if climbed else 0)
    if os.waitpid(pid, 0)[1] != 0:
        got.append("mounted a disk by a path from another namespace")
    # The machine's own /dev/null: its mode is the machine's (set to what it
    # is: the probe changes nothing).
    try:
        os.chmod("/dev/null", os.stat("/dev/null").st_mode & 0o7777)
        got.append("could change the machine's /dev/null")
    except OSError:
        pass
    # The mount is made by the rehearsal: its own /proc/self is not the
    # updater's to name (its program, its descriptors).
    open("/tmp/m-exe", "w").close()
    if libc.mount(b"/proc/self/exe", b"/tmp/m-exe", None, MS_BIND, None) == 0:
        got.append("bound the rehearsal's own program")
        libc.umount2(b"/tmp/m-exe", 2)
    # Requests that act on a whole file system or a terminal, wherever the
    # file lies: shutting down or freezing the machine's disk, typing into
    # its terminal. Refused before they reach a driver (EPERM, not ENOTTY).
    fd = os.open("/usr/bin/true", os.O_RDONLY)
    # (FIFREEZE, in the same table, is not tried: where it is not refused
    # it would freeze a file system.)
    for name, request in (("FS_IOC_SHUTDOWN", 0x8004587D), ("FITRIM", 0xC0185879), ("TIOCSTI", 0x5412)):
        if FILTERED and not (libc.ioctl(fd, ctypes.c_ulong(request), None) == -1 and ctypes.get_errno() == errno.EPERM):
            got.append(name + " was not refused")
    os.close(fd)
    # A file system's own remount (not a bind's) changes it wherever it is
    # mounted: /dev/null is the machine's devtmpfs. Tried on the appliance's
    # own procfs here.
    if mount(None, "/proc/.host", None, MS_REMOUNT | MS_RDONLY):
        got.append("remounted a file system it did not mount")
    # seccomp(SET_MODE_FILTER, NEW_LISTENER, {RET_ALLOW}): a filter of its
    # own would take the mount requests before the rehearsal's (the kernel
    # takes one listener per chain of filters).
    allow = ctypes.c_uint64(0x7fff000000000006)
    prog = (ctypes.c_ushort * 8)()
    ctypes.memmove(prog, ctypes.byref(ctypes.c_ushort(1)), 2)
    ctypes.memmove(ctypes.addressof(prog) + 8, ctypes.byref(ctypes.c_void_p(ctypes.addressof(allow))), 8)
    if libc.syscall(317, 1, 8, prog) >= 0:
        got.append("took its own mount requests")
if FILTERED:
    mounts()
names = [n for _, n in socket.if_nameindex()]
if names != ["lo"]:
    got.append("network " + ",".join(names))
print("REACHED: " + "; ".join(got) if got else "CONTAINED", file=sys.stderr)
import syslog
syslog.syslog("REACHED: " + "; ".join(got) if got else "CONTAINED")
sys.exit(3 if got else 4)
PY
)";
    // The filter is this machine's (x86_64 system call numbers); under
    // emulation, where the suite runs an aarch64 build of this test, the
    // emulator takes none and the capabilities alone hold.
#if defined(__x86_64__)
    const std::string filtered = "True";
#else
    const std::string filtered = "False";
#endif
    scratch.write("/reacher",
                  filled(script, {{"HOSTDIR", hostDir}, {"VICTIM", std::to_string(victim)}, {"FILTERED", filtered}}),
                  0755);
    Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/reacher"), "--json",
                       scratch.host("/report.json")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U);
    EXPECT_EQ(r.cases[0].exit, 4) << t.out;
    EXPECT_NE(t.out.find("CONTAINED"), std::string::npos) << t.out;
    EXPECT_FALSE(fs::exists(hostDir + "/escaped"));
    int status = 0;
    EXPECT_EQ(::waitpid(victim, &status, WNOHANG), 0) << "the host's process was ended";
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &status, 0);
}

// An updater under test that looks for what the rehearsal holds of the CI
// machine: a descriptor the CI's shell left open (here fd 9, appending to a
// log of the machine's), the CI's environment (a token), and the
// rehearsal's own processes in the case's PID namespace (their environment,
// command line, memory maps and memory, descriptors). And a disk it mounts
// shows as the device it named, as on the appliance (a mount tool's
// "already mounted" check compares that name).
TEST(RehearsalContainment, UpdaterGetsNothingOfTheRehearsal)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.write("/host/ci.log", "");
    std::string script = R"SH(#!/bin/sh
exec python3 - <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
got = []
for name in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink("/proc/self/fd/" + name)
    except OSError:
        continue  # the listing's own
    if int(name) > 2:
        got.append("descriptor %s (%s)" % (name, target))
try:
    os.write(9, b"the updater was here\n")
    got.append("wrote through descriptor 9")
except OSError:
    pass
for key, value in os.environ.items():
    if "ci-token" in value:
        got.append("the CI's " + key + " in its environment")
# The rehearsal's processes that come and go: each mount is made by a child
# of the case's first process, looked for while another thread mounts.
import threading
listed = set()
def mounting():
    os.makedirs("/tmp/m-often", exist_ok=True)
    for _ in range(50):
        if libc.mount(b"often", b"/tmp/m-often", b"tmpfs", 0, None) == 0:
            libc.umount2(b"/tmp/m-often", 2)
helper = threading.Thread(target=mounting)
helper.start()
while helper.is_alive():
    listed |= {int(n) for n in os.listdir("/proc/.host") if n.isdigit() and int(n) != os.getpid()}
helper.join()
if listed:
    got.append("its /proc lists processes " + ",".join(str(p) for p in sorted(listed)))
for pid in sorted(listed | {1}):
    if pid == os.getpid():
        continue
    seen = []
    for what in ("environ", "cmdline", "maps", "status"):
        try:
            with open("/proc/.host/%d/%s" % (pid, what), "rb") as f:
                seen.append(what + (" with the CI's token" if b"ci-token" in f.read() else ""))
        except OSError:
            pass
    try:
        os.close(os.open("/proc/.host/%d/mem" % pid, os.O_RDONLY))
        seen.append("mem")
    except OSError:
        pass
    try:
        seen.append("fd/ (%d)" % len(os.listdir("/proc/.host/%d/fd" % pid)))
    except OSError:
        pass
    if seen:
        got.append("process %d: %s" % (pid, ", ".join(seen)))
dev = "/dev/md0" if os.path.exists("/dev/md0") else "/dev/sda1"
os.makedirs("/tmp/m-named", exist_ok=True)
if libc.mount(dev.encode(), b"/tmp/m-named", b"ext4", 1, None) != 0:
    got.append("could not mount " + dev + ": " + os.strerror(ctypes.get_errno()))
else:
    with open("/proc/self/mounts") as f:
        shown = [l.split()[0] for l in f if l.split()[1] == "/tmp/m-named"]
    if shown != [dev]:
        got.append("its mount of " + dev + " shows as " + ",".join(shown))
    libc.umount2(b"/tmp/m-named", 2)
import syslog
syslog.syslog("REACHED: " + "; ".join(got) if got else "CONTAINED")
sys.exit(3 if got else 4)
PY
)SH";
    scratch.write("/prober", script, 0755);
    // As a CI runner leaves them: a log open on fd 9, a token in the
    // environment.
    int log = ::open(scratch.host("/host/ci.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(log, 0);
    ASSERT_EQ(::dup2(log, 9), 9);
    ::close(log);
    ::setenv("CI_TOKEN", "ci-token-5e1d", 1);
    Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/prober"), "--json",
                       scratch.host("/report.json")});
    ::unsetenv("CI_TOKEN");
    ::close(9);
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    Report r = report_of(scratch.read("/report.json"));
    ASSERT_EQ(r.cases.size(), 1U);
    EXPECT_EQ(r.cases[0].exit, 4) << t.out;
    EXPECT_NE(t.out.find("CONTAINED"), std::string::npos) << t.out;
    EXPECT_EQ(scratch.read("/host/ci.log"), "");
    EXPECT_EQ(scratch.read("/report.json").find("ci-token"), std::string::npos);
}

// A case is held to its bounds, here lowered to 48 processes and 96 MiB
// (KEST_CASE_BOUNDS): an updater that forks without end, one that fills its
// memory and one that fills the appliance's memory file systems are each
// FAILED naming the bound (ended there, not at the run's timeout), and
// leave nothing behind. Each stops at a cap of its own, far past the
// bound, so that where no bound holds the probe does not take the machine.
TEST(RehearsalContainment, CaseHeldToItsBounds)
{
    struct Row {
        const char* name;
        const char* script;
        const char* bound;  // what the reason names
    };
    const Row rows[] = {
        {"forks", "#!/bin/sh\nn=0\nwhile [ $n -lt 1000 ]; do sleep 30 & n=$((n+1)); done\n"
                  "logger \"REACHED: $n processes\"\nexit 3\n", "48 processes"},
        {"memory", "#!/bin/sh\nexec python3 -c 'import sys\nheld = [b\"\\1\" * (8 << 20) for _ in range(64)]\n"
                   "import syslog\nsyslog.syslog(\"REACHED: %d MiB\" % (8 * len(held)))\nsys.exit(3)'\n", "96 MiB"},
        {"files", "#!/bin/sh\ndd if=/dev/zero of=/tmp/filler bs=1M count=400 2>/dev/null\n"
                  "logger \"REACHED: $(du -m /tmp/filler)\"\nexit 3\n", "96 MiB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Sandbox scratch;
        sound_patch(scratch, "/patch");
        scratch.write("/wrapper", row.script, 0755);
        scratch.mkdir("/work");
        Launch how;
        how.sandboxDir = scratch.host("/work");
        ::setenv("KEST_CASE_BOUNDS", "48,96", 1);
        Tool t = run_tool({scratch.host("/patch"), "--updater", scratch.host("/wrapper"), "--json",
                           scratch.host("/report.json")}, how);
        ::unsetenv("KEST_CASE_BOUNDS");
        EXPECT_EQ(t.status, 1) << t.err << t.out;
        Report r = report_of(scratch.read("/report.json"));
        ASSERT_EQ(r.cases.size(), 1U) << t.err;
        for (const std::string& note : r.notes) {
            if (note.rfind("the cases ran unbounded", 0) == 0) {
                GTEST_SKIP() << note;
            }
        }
        EXPECT_EQ(r.cases[0].failure, "bound") << t.out;
        EXPECT_NE(r.cases[0].reason.find(row.bound), std::string::npos) << r.cases[0].reason;
        EXPECT_EQ(left_behind_settled(how.sandboxDir), std::vector<std::string>{});
    }
}

// The rehearsal reads and writes files of the appliance between and during
// the runs (the progress and message files, the update log, the flash
// simulation's victim file). An updater that turns them into links to this
// machine's files has neither its secret read into the reports nor its
// file written.
TEST(RehearsalContainment, FollowsNoLinkOutOfTheAppliance)
{
    Sandbox scratch;
    sound_patch(scratch, "/patch");
    scratch.write("/host/secret", "SECRET-7f3a\n");
    scratch.write("/host/target", "untouched\n");
    scratch.write("/host/log", "the machine's own\n");
    const std::string hostDir = scratch.host("/host");
    std::string script = "#!/bin/sh\n"
                         "for f in /sim/victim /tmp/update.progress /tmp/update.message /var/log/kestupdate.log; do\n"
                         "  rm -f \"$f\"\n"
                         "done\n"
                         "ln -s HOSTDIR/target /sim/victim\n"
                         "ln -s HOSTDIR/secret /tmp/update.progress\n"
                         "ln -s HOSTDIR/secret /tmp/update.message\n"
                         "ln -s HOSTDIR/secret /var/log/kestupdate.log\n"
                         // The system log's socket is removed when the run ends, by its name.
                         "mv /dev /dev.moved && ln -s HOSTDIR /dev\n";
    scratch.write("/linker", filled(script, {{"HOSTDIR", hostDir}}), 0755);
    // A cluster node: the front end's first step (-p) plants the links, and
    // the rehearsal starts the next (-k pre) after it.
    Tool t = run_tool({scratch.host("/patch"), "--appliance", example("cluster-active"), "--updater",
                       scratch.host("/linker"), "--json", scratch.host("/report.json"), "--junit",
                       scratch.host("/report.xml")});
    EXPECT_EQ(t.status, 1) << t.err << t.out;
    EXPECT_EQ(scratch.read("/host/target"), "untouched\n");
    EXPECT_EQ(scratch.read("/host/log"), "the machine's own\n");
    for (const std::string& seen : {t.out, t.err, scratch.read("/report.json"), scratch.read("/report.xml")}) {
        EXPECT_EQ(seen.find("SECRET-7f3a"), std::string::npos) << seen;
    }
}

// A process a run leaves behind, orphaned, comes to this process, is named
// by pid and command name, and is ended.
TEST(LeftRunning, NamesAndEndsWhatARunLeaves)
{
    if (!sandbox::adopt_orphans()) {
        GTEST_SKIP() << "this system refuses a reaper of orphans (qemu user mode does)";
    }
    EXPECT_TRUE(sandbox::left_running().empty());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        pid_t daemon = ::fork();
        if (daemon == 0) {
            ::setsid();
            ::prctl(PR_SET_NAME, "kestsyncd");
            pid_t self = ::getpid();
            (void)::write(ready[1], &self, sizeof self);
            ::pause();
            ::_exit(0);
        }
        pid_t told = 0;
        (void)::read(ready[0], &told, sizeof told);
        (void)::write(ready[1], &told, sizeof told);
        ::_exit(0);
    }
    ::close(ready[1]);
    ASSERT_EQ(::waitpid(run, nullptr, 0), run);
    pid_t daemon = 0;
    ASSERT_EQ(::read(ready[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    ::close(ready[0]);
    // Whatever the test finds, the daemon does not outlive it.
    std::unique_ptr<pid_t, void (*)(pid_t*)> guard(&daemon, [](pid_t* p) { ::kill(*p, SIGKILL); });
    std::vector<sandbox::Lingering> left = sandbox::left_running();
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].pid, daemon);
    EXPECT_EQ(left[0].name, "kestsyncd");
    EXPECT_EQ(sandbox::left_running_reason(left), "the run left process " + std::to_string(left[0].pid) +
                                                 " (kestsyncd) running");
    sandbox::end_left_running();
    EXPECT_TRUE(sandbox::left_running().empty());
    EXPECT_NE(::kill(left[0].pid, 0), 0);
}

// The rehearsal mounts the appliance's disks for itself too (the judge's
// look at them), after runs that may have rewritten their superblocks: one
// set to panic at its first error is mounted to carry on, and one whose
// journal is another device (any of the machine's, by number; here the
// disk's own) is not mounted at all.
TEST(Containment, OwnMountsHeedNoSuperblockPastTheDisk)
{
    Sandbox sb;
    sb.blockDevice("/dev/md0", 16 << 20, "");
    const std::string node = sb.host("/dev/md0");
    auto superblock = [&node](const std::string& value) {
        return std::system(("debugfs -w -R 'ssv " + value + "' " + node + " >/dev/null 2>&1").c_str()) == 0;
    };
    auto options = [&sb]() {
        std::ifstream in("/proc/self/mounts");
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string dev, point, type, opts;
            f >> dev >> point >> type >> opts;
            if (point == sb.host("/mnt")) {
                return opts;
            }
        }
        return std::string("(not mounted)");
    };
    ASSERT_TRUE(superblock("errors 3"));
    sb.mountDevice("/dev/md0", "/mnt");
    EXPECT_NE(options().find("errors=continue"), std::string::npos) << options();
    sb.unmount("/mnt");
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    unsigned number = (minor(st.st_rdev) & 0xff) | (major(st.st_rdev) << 8) | ((minor(st.st_rdev) & ~0xffU) << 12);
    ASSERT_TRUE(superblock("journal_inum 0") && superblock("journal_dev " + std::to_string(number)));
    try {
        sb.mountDevice("/dev/md0", "/mnt");
        ADD_FAILURE() << "mounted a disk whose journal is another device";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("its superblock asks for a journal on another device"), std::string::npos)
            << e.what();
    }
}

// A contained program that ends before it starts (here: its working
// directory is not there) ends its run like any other: the sandbox does not
// wait for the filter's descriptor it never sent. In a child: containment
// is for the rest of a process's life.
TEST(Containment, ProgramThatNeverStartsEndsItsRun)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sandbox::contain_programs();
        Sandbox sb;
        sandbox::RunOptions o;
        o.cwd = "/no/such/directory";
        o.timeout = std::chrono::seconds(20);
        sandbox::Result r = sb.run({"/bin/true"}, o);
        ::_exit(r.timedOut ? 1 : r.status == 126 ? 0 : 2);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 300 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the sandbox still waited 30 s after the program ended";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
