// The mounts made for a contained program: each request the filter holds
// is read once, judged by what the update needs, and made in the
// requester's mount namespace, at its root, with its capabilities and no
// more.
#include "contain/contain.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/unique.hpp"

namespace sandbox {

namespace {

// What the update mounts (its boot partition as ext2 or vfat, its system
// partition as whatever the mount tool finds there) and scratch memory.
// Everything else the kernel offers is either another view of this machine
// (devtmpfs: its disks; sysfs, debugfs, configfs, securityfs, efivarfs: its
// switches and firmware; proc: every process and the kernel's settings;
// cgroup, bpf, binfmt_misc, tracefs) or not the appliance's.
constexpr std::string_view kMountable[] = {"ext2", "ext3", "ext4", "vfat", "msdos", "tmpfs"};

// What a tmpfs made for a program may hold at most (its options last: the
// last of an option wins): memory is the machine's.
constexpr const char* kTmpfsLimits = "size=64m,nr_inodes=16384";

// The options a new mount may carry, by file system: what an update and a
// mount tool pass ("name" a flag, "name=" with any value, "name=value"
// that value alone). Not among them what acts past the file system:
// errors=panic (the machine's kernel stops at the first error a crafted
// image shows), journal_dev= and journal_path= (another disk of the
// machine as its journal), mpol= (where the machine places its memory).
constexpr std::string_view kAnyOptions[] = {"ro", "rw", "sync", "async", "dirsync", "lazytime", "nolazytime", "silent"};
constexpr std::string_view kExtOptions[] = {
    "user_xattr", "nouser_xattr", "acl", "noacl", "barrier", "barrier=", "nobarrier", "data=ordered",
    "data=writeback", "data=journal", "data_err=ignore", "data_err=abort", "commit=", "errors=continue",
    "errors=remount-ro", "delalloc", "nodelalloc", "auto_da_alloc", "auto_da_alloc=", "noauto_da_alloc", "discard",
    "nodiscard", "grpid", "bsdgroups", "nogrpid", "sysvgroups", "resuid=", "resgid=", "sb=", "noload", "norecovery",
    "i_version", "journal_checksum", "nojournal_checksum", "journal_async_commit", "journal_ioprio=",
    "dioread_nolock", "dioread_lock", "nodioread_nolock", "block_validity", "noblock_validity", "init_itable",
    "init_itable=", "noinit_itable", "stripe=", "nombcache", "no_mbcache", "inode_readahead_blks=",
    "max_batch_time=", "min_batch_time=", "max_dir_size_kb=", "quota", "noquota", "usrquota", "grpquota",
    "prjquota", "minixdf", "bsddf", "oldalloc", "orlov", "nouid32"};
constexpr std::string_view kFatOptions[] = {
    "uid=", "gid=", "umask=", "dmask=", "fmask=", "allow_utime=", "codepage=", "iocharset=", "shortname=", "utf8",
    "utf8=", "uni_xlate", "nonumtail", "check=", "tz=", "time_offset=", "quiet", "showexec", "sys_immutable", "flush",
    "usefree", "dots", "nodots", "dotsOK=", "rodir", "discard", "nfs=", "fat=", "errors=continue", "errors=remount-ro"};
constexpr std::string_view kTmpfsOptions[] = {"size=", "nr_blocks=", "nr_inodes=", "mode=", "uid=", "gid=",
                                              "inode32", "inode64", "huge=", "noswap"};

bool ext(std::string_view type)
{
    return type == "ext2" || type == "ext3" || type == "ext4";
}

// Without the allocator: the mount's child checks a superblock's options.
template <size_t N>
bool listed(std::string_view option, const std::string_view (&table)[N])
{
    for (std::string_view allowed : table) {
        if (allowed.back() == '=' ? option.substr(0, allowed.size()) == allowed : option == allowed) {
            return true;
        }
    }
    return false;
}

// The first option of `data` (comma-separated), taken off it.
std::string_view next_option(std::string_view& data)
{
    size_t comma = data.find(',');
    std::string_view option = data.substr(0, comma);
    data = comma == std::string_view::npos ? std::string_view() : data.substr(comma + 1);
    return option;
}

// Whether every option of `data` is one a new mount of `type` may carry.
bool options_allowed(std::string_view type, std::string_view data)
{
    while (!data.empty()) {
        std::string_view option = next_option(data);
        bool ok = option.empty() || listed(option, kAnyOptions) ||
                  (ext(type) ? listed(option, kExtOptions)
                             : type == "tmpfs" ? listed(option, kTmpfsOptions) : listed(option, kFatOptions));
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Whether `data` gives option `name` ("errors=").
bool names_option(std::string_view data, std::string_view name)
{
    while (!data.empty()) {
        if (next_option(data).substr(0, name.size()) == name) {
            return true;
        }
    }
    return false;
}

// What the superblock of an ext2/3/4 on `device` asks of the kernel beside
// the mount's options: a journal on another device (by number: any disk of
// the machine), and options of its own, held to the same list. EPERM for
// those; 0 for the rest, and for what is no such file system (the kernel
// says so). Without the allocator.
int superblock_refused(int device)
{
    unsigned char sb[1024];
    if (::pread(device, sb, sizeof sb, 1024) != static_cast<ssize_t>(sizeof sb)) {
        return 0;
    }
    auto le32 = [&sb](size_t at) {
        return std::uint32_t{sb[at]} | std::uint32_t{sb[at + 1]} << 8 | std::uint32_t{sb[at + 2]} << 16 |
               std::uint32_t{sb[at + 3]} << 24;
    };
    constexpr std::uint32_t kHasJournal = 0x4;  // s_feature_compat
    if ((le32(0x38) & 0xFFFF) != 0xEF53) {
        return 0;
    }
    if ((le32(0x5C) & kHasJournal) != 0 && le32(0xE0) == 0) {
        return EPERM;  // a journal, and not in an inode of its own
    }
    const char* own = reinterpret_cast<const char*>(sb + 0x200);  // s_mount_opts
    return options_allowed("ext4", std::string_view(own, ::strnlen(own, 64))) ? 0 : EPERM;
}

std::set<dev_t> gBlockDevices;

// A string of the requester's, read once: what the sandbox then mounts is
// this copy, whatever its threads write to the memory meanwhile.
// ENAMETOOLONG past a page, EFAULT where it cannot be read.
int read_string(int mem, std::uint64_t at, std::string& out)
{
    constexpr size_t kMax = 4096;
    out.clear();
    char buf[kMax];
    while (out.size() < kMax) {
        size_t toPage = kMax - static_cast<size_t>(at % kMax);
        size_t want = std::min(toPage, kMax - out.size());
        ssize_t n = ::pread(mem, buf, want, static_cast<off_t>(at));
        if (n <= 0) {
            return EFAULT;
        }
        const char* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
        if (end != nullptr) {
            out.append(buf, static_cast<size_t>(end - buf));
            return 0;
        }
        out.append(buf, static_cast<size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return ENAMETOOLONG;
}

struct Requester {
    klib::UniqueFd mem, root, mountNs;
    std::uint64_t effective = 0;  // capabilities
};

// The field `key` of /proc/PID/status, or nothing.
std::optional<std::string> status_field(const std::string& proc, std::string_view key)
{
    std::ifstream in(proc + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

// What the sandbox needs of the requester to act for it; EPERM when it is
// not root with CAP_SYS_ADMIN in this user namespace (a mount it could not
// make itself is not made for it either).
int requester(pid_t tid, Requester& r)
{
    const std::string proc = "/proc/" + std::to_string(tid);
    struct stat mine {};
    struct stat theirs {};
    if (::stat("/proc/self/ns/user", &mine) != 0 || ::stat((proc + "/ns/user").c_str(), &theirs) != 0) {
        return ESRCH;
    }
    if (mine.st_ino != theirs.st_ino || mine.st_dev != theirs.st_dev) {
        return EPERM;
    }
    std::optional<std::string> uid = status_field(proc, "Uid");
    std::optional<std::string> caps = status_field(proc, "CapEff");
    if (!uid || !caps) {
        return ESRCH;
    }
    for (char c : *uid) {
        if (c != '0' && c != '\t' && c != ' ') {
            return EPERM;
        }
    }
    r.effective = std::strtoull(caps->c_str(), nullptr, 16);
    if ((r.effective & (std::uint64_t{1} << CAP_SYS_ADMIN)) == 0) {
        return EPERM;
    }
    r.mem.reset(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    r.root.reset(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    r.mountNs.reset(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    return r.mem && r.root && r.mountNs ? 0 : ESRCH;
}

bool mountable(const std::string& type)
{
    return std::find(std::begin(kMountable), std::end(kMountable), type) != std::end(kMountable);
}

// What a mount(2) request does, as the kernel reads its flags (in this
// order).
enum class Operation { Remount, Bind, Propagation, Move, New };

Operation operation_of(unsigned long flags)
{
    if ((flags & MS_REMOUNT) != 0) {
        return Operation::Remount;
    }
    if ((flags & MS_BIND) != 0) {
        return Operation::Bind;
    }
    if ((flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)) != 0) {
        return Operation::Propagation;
    }
    return (flags & MS_MOVE) != 0 ? Operation::Move : Operation::New;
}

// EPERM for what the rules refuse, 0 for what they let through.
int allowed(Operation op, unsigned long flags, const std::optional<std::string>& type)
{
    switch (op) {
    case Operation::Remount:
        // A mount's own flags only, and only to read-only: the machine's own
        // directories are bound into the appliance read-only, and a file
        // system's remount (not a bind's) would change it wherever it is
        // mounted (the appliance's /dev/null is the machine's devtmpfs).
        return (flags & MS_RDONLY) != 0 && (flags & MS_BIND) != 0 ? 0 : EPERM;
    case Operation::Bind:
    case Operation::Propagation:
    case Operation::Move:
        // Within what the requester already sees.
        return 0;
    case Operation::New:
        break;
    }
    return type && mountable(*type) ? 0 : EPERM;
}

// The flags the mount is made with. A file system the program mounts or
// remounts never opens devices or lends set-user-ID powers: the update's
// partitions need neither, and an ext4 image the program wrote itself onto
// its own block device could carry a node of any disk of this machine.
unsigned long confined(Operation op, unsigned long flags)
{
    return op == Operation::Remount || op == Operation::New ? flags | MS_NODEV | MS_NOSUID : flags;
}

// What mount(2) makes of its source: nothing, a path it resolves, a block
// device it resolves, or a name (a tmpfs's).
enum class Source { None, Path, Device, Name };

Source source_of(Operation op, const std::optional<std::string>& type)
{
    switch (op) {
    case Operation::Remount:
    case Operation::Propagation:
        return Source::None;
    case Operation::Bind:
    case Operation::Move:
        return Source::Path;
    case Operation::New:
        break;
    }
    return type && *type == "tmpfs" ? Source::Name : Source::Device;
}

bool resolves(Source kind)
{
    return kind == Source::Path || kind == Source::Device;
}

// "/proc/self/fd/N" in `buf`, without the allocator.
const char* fd_path(char (&buf)[32], int fd)
{
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + fd % 10);
        fd /= 10;
    } while (fd > 0 && n < 11);
    size_t at = 0;
    for (char c : std::string_view(kPrefix)) {
        buf[at++] = c;
    }
    while (n > 0) {
        buf[at++] = digits[--n];
    }
    buf[at] = '\0';
    return buf;
}

// In a child of the sandbox: the mount, where and as the requester would
// make it. Its errno, 0 when made.
//
// The paths are resolved as the requester sees them (from its root, in
// its mount namespace), but through no magic link:
// the one resolving them is this child, and its own /proc/self (its
// program, its descriptors) is not the requester's to name. The mount is
// then made on what was resolved, through this machine's own /proc (a
// disk, by the name the program gave it).
int mount_as(const Requester& r, Source kind, const char* source, const char* target, const char* type,
             unsigned long flags, const char* data)
{
    pid_t child = ::fork();
    if (child < 0) {
        return EAGAIN;
    }
    if (child == 0) {
        // Only system calls from here: the sandbox's other threads may hold
        // its allocator's locks. Nothing of the sandbox's stays open.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (::dup2(r.mountNs.get(), 0) != 0 || ::dup2(r.root.get(), 1) != 1 ||
            ::syscall(SYS_close_range, 2U, ~0U, 0U) != 0 || ::setns(0, CLONE_NEWNS) != 0) {
            ::_exit(ESRCH);
        }
        // Absolute paths only (serve refuses the others), from the
        // requester's root: its working directory could be a directory of
        // another mount namespace, where no root stops a "..".
        dev_t disk = 0;
        auto resolve = [&disk](const char* path, bool device) {
            open_how how{};
            how.flags = O_PATH | O_CLOEXEC;
            how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
            long fd = ::syscall(SYS_openat2, 1, path, &how, sizeof how);
            if (fd < 0) {
                ::_exit(errno == ELOOP ? EPERM : errno);
            }
            struct stat st {};
            if (device && (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISBLK(st.st_mode))) {
                ::_exit(ENOTBLK);
            }
            if (device && gBlockDevices.count(st.st_rdev) == 0) {
                ::_exit(EPERM);  // not a disk of the appliance's
            }
            disk = st.st_rdev;
            return static_cast<int>(fd);
        };
        int to = resolve(target, false);
        int from = resolves(kind) ? resolve(source, kind == Source::Device) : -1;
        char toPath[32];
        char fromPath[32];
        if (kind == Source::Device && ext(type)) {
            int opened = ::open(fd_path(fromPath, from), O_RDONLY | O_CLOEXEC);
            if (opened < 0) {
                ::_exit(errno);
            }
            if (int err = superblock_refused(opened); err != 0) {
                ::_exit(err);
            }
        }
        if (kind == Source::Device) {
            // The kernel keeps a mount's source as it was given, and shows
            // it (a mount tool's "already mounted" check compares it): the
            // disk is named as the program named it. The name is looked up
            // from a root of this child's own, on no mount anyone else sees,
            // where it leads to the one node made there for the disk just
            // checked, whatever the program does to its own path meanwhile.
            // The mount's target then is this child's working directory.
            int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
            int own = fs < 0 || ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0
                          ? -1
                          : ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NOSUID);
            if (own < 0 || ::fchdir(own) != 0 || ::chroot(".") != 0) {
                ::_exit(EIO);
            }
            char name[4097];
            size_t length = ::strnlen(source, sizeof name - 1);
            std::memcpy(name, source, length);
            name[length] = '\0';
            for (size_t at = 1; at < length; ++at) {
                if (name[at] == '/') {
                    name[at] = '\0';
                    (void)::mkdir(name, 0700);  // there already: "/dev//md0", "/a/../dev"
                    name[at] = '/';
                }
            }
            if (::mknod(name, S_IFBLK | 0600, disk) != 0 || ::fchdir(to) != 0) {
                ::_exit(EIO);
            }
        }
        // The requester's powers and no more.
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        caps[0].effective = caps[0].permitted = static_cast<std::uint32_t>(r.effective);
        caps[1].effective = caps[1].permitted = static_cast<std::uint32_t>(r.effective >> 32);
        if (::syscall(SYS_capset, &head, caps) != 0) {
            ::_exit(EPERM);
        }
        int rc = kind == Source::Device
                     ? ::mount(source, ".", type, flags, data)
                     : ::mount(from >= 0 ? fd_path(fromPath, from) : kind == Source::Name ? source : nullptr,
                               fd_path(toPath, to), type, flags, kind == Source::None ? nullptr : data);
        ::_exit(rc == 0 ? 0 : errno);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return EIO;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
}

// The errno the requester's mount(2) returns, 0 when it was made.
int serve(int listener, const seccomp_notif& req)
{
    Requester r;
    if (int err = requester(static_cast<pid_t>(req.pid), r); err != 0) {
        return err;
    }
    std::optional<std::string> words[4];  // source, target, type, data
    for (int i : {0, 1, 2, 4}) {
        if (req.data.args[i] == 0) {
            continue;
        }
        std::string text;
        if (int err = read_string(r.mem.get(), req.data.args[i], text); err != 0) {
            return err;
        }
        words[i == 4 ? 3 : i] = std::move(text);
    }
    if (!words[1]) {
        return EFAULT;
    }
    auto flags = static_cast<unsigned long>(req.data.args[3]);
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL) {
        flags &= ~MS_MGC_MSK;
    }
    const Operation op = operation_of(flags);
    if (int err = allowed(op, flags, words[2]); err != 0) {
        return err;
    }
    if (op == Operation::New && words[3] && !options_allowed(*words[2], *words[3])) {
        return EPERM;
    }
    // What was opened and read above is the requester's, not a process
    // that took its number since.
    std::uint64_t id = req.id;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
        return ESRCH;
    }
    const Source kind = source_of(op, words[2]);
    if (resolves(kind) && !words[0]) {
        return EFAULT;
    }
    auto absolute = [](const std::string& path) { return !path.empty() && path.front() == '/'; };
    if (!absolute(*words[1]) || (resolves(kind) && !absolute(*words[0]))) {
        return EPERM;
    }
    auto with = [&words](const char* option) {
        words[3] = (words[3] && !words[3]->empty() ? *words[3] + "," : std::string()) + option;
    };
    if (kind == Source::Name) {
        with(kTmpfsLimits);
    }
    // A superblock may ask for a panic at the first error too: an ext file
    // system the program did not say otherwise of carries on, as one made
    // by mke2fs does.
    if (kind == Source::Device && ext(*words[2]) && !names_option(words[3].value_or(""), "errors=")) {
        with(kExtErrors);
    }
    auto c = [](const std::optional<std::string>& w) { return w ? w->c_str() : nullptr; };
    return mount_as(r, kind, c(words[0]), c(words[1]), c(words[2]), confined(op, flags), c(words[3]));
}

}  // namespace

bool ext_superblock_contained(int fd)
{
    return superblock_refused(fd) == 0;
}

void allow_block_device(dev_t device)
{
    gBlockDevices.insert(device);
}

void answer_mount(int listener)
{
    seccomp_notif req{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
        return;  // the requester was killed meanwhile
    }
    int err = serve(listener, req);
    seccomp_notif_resp resp{};
    resp.id = req.id;
    resp.error = -err;
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

}  // namespace sandbox
