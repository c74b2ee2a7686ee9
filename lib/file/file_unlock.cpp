/*
 * Gives back one hold on each open lock row whose id shares a bit with the mask; the last hold
 * drops the flock and closes the stream.
 */
#include <klib/lock.h>

#include <sys/file.h>

#include <cstdio>

#include "core/log.hpp"

int KLIBCFileUnlock(uint32_t ids)
{
    int rc = 0;
    for (KLIBCFileLockRow* r = KLIBCFileLockTableGet(); r->id != 0; ++r) {
        if (r->stream == nullptr || (r->id & ids) == 0) {
            continue;
        }
        // A count of 2 drops to 1 and the lock stays held.
        if (r->count >= 2) {
            --r->count;
            continue;
        }
        if (::flock(::fileno(r->stream), LOCK_UN) != 0) {
            KLIB_SET_ERR(KLIB_ERR_UNLOCK);
            rc = -1;
        }
        if (std::fclose(r->stream) != 0) {
            rc = -1;
        }
        r->stream = nullptr;
        r->count = 0;
        r->mode = 0;
    }
    return rc;
}
