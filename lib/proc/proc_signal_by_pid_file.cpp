/*
 * Reads a process id from a text file, signals that process, and tests for life by the same path
 * with signal 0, which kill checks without delivering.
 */
#include <klib/proc.h>

#include <signal.h>

#include <cstdio>

#include "core/log.hpp"
#include "core/unique.hpp"

pid_t KLIBCProcReadPidFile(const char* path)
{
    if (path == nullptr) {
        return -1;
    }
    klib::UniqueFile f(std::fopen(path, "re"));
    if (!f) {
        return -1;
    }
    unsigned pid = 0;
    // A written "-5" wraps to 4294967291 as unsigned and is rejected here as well.
    if (std::fscanf(f.get(), "%u\n", &pid) != 1 || pid > static_cast<unsigned>(INT32_MAX)) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

int KLIBCProcSignalByPidFile(const char* path, int signal)
{
    if (path == nullptr || signal < 0) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    pid_t pid = KLIBCProcReadPidFile(path);
    // Zero must not reach kill, where it means the caller's whole process group.
    if (pid <= 0) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    if (::kill(pid, signal) != 0) {
        KLIB_SET_ERR(KLIB_ERR_SYSTEM);
        return -1;
    }
    return 0;
}

int KLIBCProcIsAliveByPidFile(const char* path)
{
    return KLIBCProcSignalByPidFile(path, 0) == 0 ? 1 : 0;
}
