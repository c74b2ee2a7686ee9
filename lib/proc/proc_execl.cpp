#include <klib/proc.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "core/log.hpp"
#include "proc/proc_internal.hpp"

namespace {

// Forks with `flags`, executes argv in the child (255 when it cannot), and
// waits. The exit code, or -1 when the wait failed or a signal ended it;
// `echildIsSuccess` decides what a child collected elsewhere counts as.
int run_and_wait(const char* path, char* const argv[], int flags, bool nullStdio, bool echildIsSuccess)
{
    klib::proc::ChildWaitable waitable;
    pid_t pid = KLIBCProcFork(flags);
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (nullStdio) {
            klib::proc::null_stdio();
        }
        ::execv(path, argv);
        ::_exit(255);
    }
    int status = 0;
    if (klib::proc::wait_child(pid, status) < 0) {
        return errno == ECHILD && echildIsSuccess ? 0 : -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int KLIBCProcExecl(const char* path, int flags, ...)
{
    if (path == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    va_list ap;
    va_start(ap, flags);
    std::vector<char*> argv = klib::proc::collect_args(path, ap);
    va_end(ap);
    int rc = run_and_wait(path, argv.data(), flags, false, true);
    if (rc == -1) {
        KLIB_SET_ERR(KLIB_ERR_EXEC);
    }
    return rc;
}

int KLIBCProcRun(const char* path, const char* a1, const char* a2, const char* a3, const char* a4)
{
    // The first absent argument ends the list, as for execl.
    return KLIBCProcExecl(path, KLIB_PROC_DEFAULT, a1, a2, a3, a4, static_cast<char*>(nullptr));
}

int KLIBCProcExecv(const char* path, char* const argv[], bool wait)
{
    if (path == nullptr || argv == nullptr) {
        return -1;
    }
    if (!wait) {
        klib::proc::ChildWaitable waitable;
        pid_t pid = KLIBCProcFork(KLIB_PROC_DETACH);
        if (pid == 0) {
            klib::proc::null_stdio();
            ::execv(path, argv);
            ::_exit(255);
        }
        return pid < 0 ? -1 : 0;
    }
    return run_and_wait(path, argv, 0, true, false);
}
