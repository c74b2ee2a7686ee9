/*
 * Runs a command line through /bin/sh in a forked child and waits for it; UPDTExecute reduces the
 * exit code to 0 or -1 and logs failures.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "updater/updater.h"

int UPDTShell(const char* cmd)
{
    if (cmd == nullptr) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
