// The system call filter and the capabilities a contained program loses:
// what reaches this machine past the appliance is refused, its mount
// requests wait for the sandbox (mounts.cpp), and the filter's descriptor
// reaches the sandbox over a sequenced-packet pair.
#include "contain/contain.hpp"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/random.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

namespace sandbox {

namespace {

bool gContained = false;

constexpr int kDroppedCaps[] = {
    CAP_SYS_BOOT,   CAP_SYS_MODULE,  CAP_SYS_TIME,       CAP_WAKE_ALARM,    CAP_NET_ADMIN,  CAP_NET_RAW,
    CAP_SYS_PTRACE, CAP_SYS_CHROOT,  CAP_MKNOD,          CAP_SYS_RAWIO,     CAP_SYSLOG,     CAP_SYS_PACCT,
    CAP_SYS_TTY_CONFIG, CAP_MAC_ADMIN, CAP_MAC_OVERRIDE, CAP_AUDIT_CONTROL, CAP_AUDIT_READ, CAP_BLOCK_SUSPEND,
    CAP_BPF,        CAP_PERFMON,     CAP_CHECKPOINT_RESTORE,
};

// Refused with EPERM: what acts on the machine rather than the appliance.
// ptrace stays: a sanitized program's leak check traces its own threads at
// exit, and without CAP_SYS_PTRACE nothing can trace a process that holds
// more than it does (the case's own first process) or outside the case's
// PID namespace.
constexpr long kRefused[] = {
    SYS_reboot,        SYS_kexec_load,      SYS_kexec_file_load, SYS_init_module,   SYS_finit_module,
    SYS_delete_module, SYS_open_by_handle_at, SYS_swapon,        SYS_swapoff,       SYS_settimeofday,
    SYS_clock_settime, SYS_clock_adjtime,   SYS_adjtimex,        SYS_acct,          SYS_bpf,
    SYS_perf_event_open, SYS_process_vm_writev, SYS_setns,      SYS_pivot_root,
    SYS_chroot,        SYS_keyctl,          SYS_add_key,         SYS_request_key,   SYS_fanotify_init,
#ifdef SYS_iopl
    SYS_iopl,
#endif
#ifdef SYS_ioperm
    SYS_ioperm,
#endif
};

// The newer mount calls build a mount in steps the sandbox cannot make on
// the program's behalf; without them (ENOSYS, as on an older kernel) a
// mount tool falls back to mount(2), which answer_mount makes.
constexpr long kNoNewMountApi[] = {
    SYS_fsopen, SYS_fsconfig, SYS_fsmount, SYS_fspick, SYS_move_mount, SYS_open_tree,
#ifdef SYS_mount_setattr
    SYS_mount_setattr,
#endif
#ifdef SYS_open_tree_attr
    SYS_open_tree_attr,
#endif
};

// Device requests that act on this machine through the appliance's few
// device nodes. Its disks are this machine's loop devices: rebinding one,
// or clearing its autoclear flag, would reach past the case (a device left
// bound after it, or a number another user of the machine gets next);
// reading their state stays. Its /dev/urandom is the machine's: no
// crediting or clearing the kernel's entropy.
//
// And requests that act on a whole file system or terminal, wherever the
// file they are made on lies (the appliance's /usr and /dev/null are the
// machine's): shutting down, freezing or trimming a disk, typing into the
// terminal the rehearsal was started from.
constexpr unsigned kShutdown = _IOR('X', 125, __u32);  // ext4's and xfs's
constexpr unsigned kDeviceSetters[] = {
    LOOP_SET_FD,   LOOP_CLR_FD,  LOOP_SET_STATUS, LOOP_SET_STATUS64, LOOP_CHANGE_FD, LOOP_CONFIGURE,
    RNDADDTOENTCNT, RNDADDENTROPY, RNDZAPENTCNT,  RNDCLEARPOOL,      RNDRESEEDCRNG,
    FIFREEZE,       FITHAW,        FITRIM,        kShutdown,         TIOCSTI,        TIOCLINUX,
};

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system call filter for this architecture"
#endif

std::vector<sock_filter> filter()
{
    std::vector<sock_filter> f;
    auto stmt = [&f](unsigned short code, unsigned k) { f.push_back(BPF_STMT(code, k)); };
    auto jump = [&f](unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
        f.push_back(BPF_JUMP(code, k, jt, jf));
    };
    const unsigned eperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    // Another ABI of the same machine (i386 on x86_64) would go round the
    // numbers below.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
    stmt(BPF_RET | BPF_K, eperm);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);  // x32
    stmt(BPF_RET | BPF_K, eperm);
#endif
    for (long nr : kRefused) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, eperm);
    }
    for (long nr : kNoNewMountApi) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
    }
    jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_mount, 0, 1);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    constexpr auto kSetters = static_cast<unsigned char>(std::size(kDeviceSetters));
    jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, static_cast<unsigned char>(1 + 2 * kSetters));
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1]));  // the request's low word
    for (unsigned request : kDeviceSetters) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, request, 0, 1);
        stmt(BPF_RET | BPF_K, eperm);
    }
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return f;
}

// One byte with room for one descriptor: how the filter's descriptor
// goes from the child to the sandbox.
struct FdMessage {
    char byte = 'L';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

void contain_programs()
{
    // This process (a case's first, the one that answers the programs'
    // mounts) holds what the machine gave the rehearsal: its environment,
    // its descriptors, its memory. The programs keep their own root, but
    // not CAP_SYS_PTRACE, and a process that is not dumpable is closed to
    // whoever lacks that (its /proc entries, and the processes it forks
    // until they exec); the appliance's /proc does not even list it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    gContained = true;
}

bool programs_contained()
{
    return gContained;
}

bool restrict_program(int toSandbox)
{
    for (int cap : kDroppedCaps) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            return false;
        }
    }
    std::vector<sock_filter> f = filter();
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener < 0) {
        // An emulator (qemu user mode, where the suite runs this build for
        // another architecture) takes no filter: it would apply to the
        // emulator's own system calls. The capabilities above still hold.
        return errno == EINVAL || errno == ENOSYS;
    }
    FdMessage m;
    cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = static_cast<int>(listener);
    std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    bool sent = ::sendmsg(toSandbox, &m.msg, MSG_NOSIGNAL) == 1;
    // The program must not hold the answers to its own requests.
    ::close(fd);
    return sent;
}

int receive_listener(int fromChild)
{
    FdMessage m;
    ssize_t n = 0;
    while ((n = ::recvmsg(fromChild, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr* cm = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    if (cm == nullptr || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    return fd;
}

}  // namespace sandbox
