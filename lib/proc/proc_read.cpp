/*
 * Reads from a descriptor through retry3, so a failing read returns -1 with the caller's old errno
 * back in place.
 */
#include <klib/proc.h>

#include <unistd.h>

#include "core/log.hpp"
#include "proc/proc_retry_io.hpp"

ssize_t KLIBCProcRead(int fd, void* buf, size_t count)
{
    if (buf == nullptr || count == 0 || fd < 0) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    return klib::proc::retry3([&] { return ::read(fd, buf, count); }, [](ssize_t r) { return r < 0; });
}
