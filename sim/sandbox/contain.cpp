#include "sandbox/contain.hpp"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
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
    SYS_chroot,        SYS_keyctl,          SYS_add_key,         SYS_request_key,
#ifdef SYS_iopl
    SYS_iopl,
#endif
#ifdef SYS_ioperm
    SYS_ioperm,
#endif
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
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return f;
}

}  // namespace

void contain_programs()
{
    gContained = true;
}

bool programs_contained()
{
    return gContained;
}

bool restrict_program()
{
    for (int cap : kDroppedCaps) {
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            return false;
        }
    }
    std::vector<sock_filter> f = filter();
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    // An emulator (qemu user mode, where the suite runs this build for
    // another architecture) takes no filter: it would apply to the
    // emulator's own system calls. The capabilities above still hold.
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0 || errno == EINVAL;
}

}  // namespace sandbox
