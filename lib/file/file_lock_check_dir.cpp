/*
 * Creates the table's lock files where no regular file exists yet, so that KLIBCFileLock can open
 * them for reading.
 */
#include <klib/file.h>
#include <klib/lock.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/io.hpp"
#include "core/log.hpp"

int KLIBCFileLockCheckDir()
{
    for (KLIBCFileLockRow* r = KLIBCFileLockTableGet(); r->id != 0; ++r) {
        if (KLIBCFileIsRegular(r->path) == 1) {
            continue;
        }
        klib::UniqueFd fd = klib::io::open_fd(r->path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0444);
        if (!fd) {
            KLIB_SET_ERR(KLIB_ERR_OPEN);
            return -1;
        }
        // The umask may have removed bits from the mode given at creation, so it is set again; a
        // failure is only logged.
        if (::fchmod(fd.get(), 0444) != 0) {
            KLOG("fchmod failed, %m");
        }
    }
    return 0;
}
