/*
 * Creates child processes and prepares them according to flags. KLIBCProcFork forks with bounded
 * retries, then the child applies its settings and, when detaching, forks again so that the caller
 * never has to reap the process that carries on. The helpers for waiting, collecting arguments and
 * silencing standard I/O also serve the other process functions.
 */
#include <klib/lock.h>
#include <klib/proc.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "proc/proc_internal.hpp"

extern char** environ;

namespace klib::proc {

void null_stdio()
{
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // If a standard descriptor was closed, open may return 0, 1 or 2 itself; closing that would
    // undo the work.
    if (fd > 2) {
        ::close(fd);
    }
}

// The caller must end its arguments with a null pointer and call va_end. Only pointers are stored,
// so the strings must outlive the vector.
std::vector<char*> collect_args(const char* first, va_list ap)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(first));
    while (char* a = va_arg(ap, char*)) {
        argv.push_back(a);
    }
    argv.push_back(nullptr);
    return argv;
}

pid_t fork_retrying(const std::function<pid_t()>& make)
{
    // 50 ms, then twice as long each time: seven tries over 3.15 s.
    constexpr int kTries = 7;
    constexpr useconds_t kFirstPause = 50000;
    useconds_t pause = kFirstPause;
    for (int attempt = 1;; ++attempt) {
        pid_t pid = make();
        if (pid >= 0) {
            // The new child returns through here as well, with pid 0; only the parent logs.
            if (attempt > 1 && pid > 0) {
                KLOG("fork() succeeded at try %d", attempt);
            }
            return pid;
        }
        // Saved because logging may change errno, which callers read after a failure.
        int err = errno;
        if ((err != EAGAIN && err != ENOMEM) || attempt == kTries) {
            if (attempt > 1) {
                KLOG("fork() failed %d times, giving up. errno=[%d/%s]", attempt, err, std::strerror(err));
            }
            errno = err;
            return -1;
        }
        if (attempt == 1) {
            KLOG("fork() failed, errno=[%d/%s]: no room for a new process, trying again", err, std::strerror(err));
        }
        ::usleep(pause);
        // The pauses are 50, 100, 200, 400, 800 and 1600 ms; the seventh failure returns without
        // another.
        pause *= 2;
    }
}

pid_t fork_retrying()
{
    return fork_retrying([] { return ::fork(); });
}

int wait_child(pid_t pid, int& status)
{
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return status;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

ChildWaitable::ChildWaitable()
{
    struct sigaction sa {};
    // Under SA_NOCLDWAIT a child leaves no status behind and waitpid fails with ECHILD.
    if (::sigaction(SIGCHLD, nullptr, &sa) == 0 && (sa.sa_flags & SA_NOCLDWAIT) != 0) {
        sa.sa_flags &= ~SA_NOCLDWAIT;
        restore_ = ::sigaction(SIGCHLD, &sa, nullptr) == 0;
    }
}

ChildWaitable::~ChildWaitable()
{
    if (!restore_) {
        return;
    }
    // The destructor runs while the owner is returning, so errno must come through unchanged.
    int saved = errno;
    struct sigaction sa {};
    // The action is read again, so a handler installed in the meantime is kept and only the flag
    // is added.
    if (::sigaction(SIGCHLD, nullptr, &sa) == 0) {
        sa.sa_flags |= SA_NOCLDWAIT;
        ::sigaction(SIGCHLD, &sa, nullptr);
    }
    errno = saved;
}

}  // namespace klib::proc

namespace {

void clear_env()
{
    const char* path = std::getenv("PATH");
    // Copied, because the pointer from getenv may not survive clearenv.
    std::string keep = path != nullptr ? path : "";
    ::clearenv();
    if (path != nullptr) {
        ::setenv("PATH", keep.c_str(), 1);
    }
}

void close_from_3()
{
    struct rlimit rl {};
    long limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<long>(rl.rlim_cur)
                                                                                      : 1024;
    for (long fd = 3; fd < limit; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

}  // namespace

// Returns 0 in the new process and -1 on failure. The parent gets the child's pid, or just 1 when
// detaching.
pid_t KLIBCProcFork(int flags)
{
    // Buffered output would otherwise be copied into the child and could be written twice.
    std::fflush(nullptr);
    pid_t pid = klib::proc::fork_retrying();
    if (pid < 0) {
        KLIB_SET_ERR(KLIB_ERR_FORK);
        return -1;
    }
    if (pid > 0) {
        if ((flags & KLIB_PROC_DETACH) == 0) {
            return pid;
        }
        int status = 0;
        if (klib::proc::wait_child(pid, status) < 0) {
            // ECHILD means the status was collected elsewhere, which is taken as success.
            return errno == ECHILD ? 1 : -1;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
    }

    // Only the child gets here, and what it sets before the second fork is inherited by the
    // detached process.
    if ((flags & KLIB_PROC_RESET_NICE) != 0) {
        ::setpriority(PRIO_PROCESS, 0, 0);
    }
    if ((flags & KLIB_PROC_CLEAR_ENV) != 0) {
        clear_env();
    }
    if ((flags & (KLIB_PROC_CLOSE_LOCKS | KLIB_PROC_CLOSE_FDS)) != 0) {
        (void)KLIBCFileLockCloseAll();
    }
    if ((flags & KLIB_PROC_NULL_STDIO) != 0) {
        klib::proc::null_stdio();
    }
    if ((flags & KLIB_PROC_CLOSE_FDS) != 0) {
        close_from_3();
    }
    if ((flags & KLIB_PROC_DETACH) != 0) {
        // The process in between exits at once, and its code, 0 or 255, tells the waiting parent
        // whether this fork worked.
        pid_t grandchild = klib::proc::fork_retrying();
        if (grandchild < 0) {
            KLOG("Failed to fork(). errno=[%d/%m]", errno);
            ::_exit(255);
        }
        if (grandchild > 0) {
            ::_exit(0);
        }
        ::usleep(1);
    }
    if ((flags & KLIB_PROC_SETSID) != 0) {
        ::setsid();
    }
    if ((flags & KLIB_PROC_CHDIR_ROOT) != 0) {
        (void)::chdir("/");
    }
    return 0;
}
