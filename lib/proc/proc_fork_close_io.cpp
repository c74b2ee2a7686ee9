/*
 * Forks with the bounded retry and gives only the child /dev/null as its standard input, output
 * and error.
 */
#include <klib/proc.h>

#include <unistd.h>

#include "core/log.hpp"
#include "proc/proc_internal.hpp"

pid_t KLIBCProcForkCloseIO()
{
    pid_t pid = klib::proc::fork_retrying();
    if (pid < 0) {
        KLOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        klib::proc::null_stdio();
    }
    return pid;
}
