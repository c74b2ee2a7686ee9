/*
 * Starts another program, waits for it and turns its wait status into one int. Shell command lines
 * and argument lists both end up in UPDTRunArgvIO, which forks, redirects the child's streams and
 * calls execv. The two Execute variants log a non-zero result and reduce it to -1.
 */
#include "updater/shared/updater_exec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <klib/proc.h>

#include "core/log.hpp"

int UPDTShell(const char* cmd)
{
    if (cmd == nullptr) {
        return -1;
    }
    const char* const argv[] = {"/bin/sh", "-c", cmd, nullptr};
    return UPDTRunArgv(argv);
}

int UPDTExecute(const char* cmd)
{
    if (cmd == nullptr) {
        return -1;
    }
    int rc = UPDTShell(cmd);
    if (rc == 0) {
        return 0;
    }
    KLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, rc);
    return -1;
}

int UPDTRunArgv(const char* const argv[])
{
    return UPDTRunArgvTo(argv, -1);
}

int UPDTRunArgvTo(const char* const argv[], int outFd)
{
    return UPDTRunArgvIO(argv, -1, outFd);
}

int UPDTRunArgvFrom(const char* const argv[], int inFd)
{
    return UPDTRunArgvIO(argv, inFd, -1);
}

int UPDTRunArgvIO(const char* const argv[], int inFd, int outFd)
{
    if (argv == nullptr || argv[0] == nullptr) {
        return -1;
    }
    // The child keeps the caller's standard streams and working directory,
    // as a command run through the shell would; the named-lock files are
    // not passed on.
    pid_t pid = KLIBCProcFork(KLIB_PROC_CLOSE_LOCKS);
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // A failed redirection ends the child with 127, as a failed execv does, so the caller sees
        // 127 and not -1. _exit skips the exit handlers and stdio buffers inherited from the
        // parent.
        if ((inFd >= 0 && ::dup2(inFd, 0) < 0) || (outFd >= 0 && ::dup2(outFd, 1) < 0)) {
            ::_exit(127);
        }
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int UPDTExecuteArgv(const char* const argv[])
{
    int rc = UPDTRunArgv(argv);
    if (rc == 0) {
        return 0;
    }
    KLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, UPDTCommandText(argv).c_str(), rc);
    return -1;
}

// Joins without quoting, so {"/bin/cp", "a b", "c"} becomes /bin/cp a b c. A null list gives an
// empty string.
std::string UPDTCommandText(const char* const argv[])
{
    std::string cmd;
    for (const char* const* a = argv; a != nullptr && *a != nullptr; ++a) {
        if (!cmd.empty()) {
            cmd += ' ';
        }
        cmd += *a;
    }
    return cmd;
}
