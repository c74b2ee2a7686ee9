/*
 * Takes one or several of the table's file locks as a set, retrying until a timeout. The request
 * holds the lock ids together with a flock operation under KLIB_LOCK_OP_MASK. An attempt that
 * cannot get every lock gives back what it took. Locks this thread already holds are counted, not
 * taken again.
 */
#include <klib/lock.h>

#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "core/log.hpp"

namespace {

// Retry allows another attempt while time remains; Refused ends the call at once.
enum class Attempt { Taken, Retry, Refused };

// One walk of the table in order; on any failure the rows this attempt
// touched are put back as they were.
Attempt try_once(uint32_t request)
{
    const uint32_t want = request & ~static_cast<uint32_t>(KLIB_LOCK_OP_MASK);
    const int op = static_cast<int>(request & KLIB_LOCK_OP_MASK);
    uint32_t taken = 0;
    for (KLIBCFileLockRow* r = KLIBCFileLockTableGet(); r->id != 0; ++r) {
        if ((r->id & want) == 0) {
            continue;
        }
        if (r->stream != nullptr) {
            // Waiting cannot help when this thread itself holds the shared lock that blocks the
            // exclusive one. The reverse is fine: a held exclusive lock also serves a shared
            // request.
            if (r->mode == (LOCK_SH | LOCK_NB) && op == (LOCK_EX | LOCK_NB)) {
                (void)KLIBCFileUnlock(taken);
                return Attempt::Refused;
            }
            ++r->count;
            taken |= r->id;
            continue;
        }
        FILE* f = std::fopen(r->path, "re");
        // The row's bit stays out of taken, so the comparison after the loop turns this into a
        // retry.
        if (f == nullptr) {
            continue;
        }
        if (::flock(::fileno(f), op) != 0) {
            std::fclose(f);
            (void)KLIBCFileUnlock(taken);
            return Attempt::Retry;
        }
        r->stream = f;
        r->count = 1;
        r->mode = op;
        taken |= r->id;
    }
    // An id that has no row also leaves taken short of want, so such a request never succeeds.
    if (taken == want) {
        return Attempt::Taken;
    }
    (void)KLIBCFileUnlock(taken);
    return Attempt::Retry;
}

}  // namespace

int KLIBCFileLock(uint32_t request, int timeout)
{
    if (KLIBCFileLockCheckDir() != 0) {
        return -1;
    }
    // Attempts are 50 ms apart: a timeout of T seconds allows 20 T + 1.
    for (long elapsed = 0; timeout < 0 || elapsed <= static_cast<long>(timeout) * 100; elapsed += 5) {
        switch (try_once(request)) {
        case Attempt::Taken:
            return 0;
        case Attempt::Refused:
            KLIB_SET_ERR(KLIB_ERR_LOCK);
            return -1;
        case Attempt::Retry:
            break;
        }
        // Leaves before a sleep that no attempt would follow. With a timeout of 1 the limit is 100
        // and elapsed runs 0, 5, ... 100, so 21 attempts; a negative timeout retries without
        // limit.
        if (timeout == 0 || (timeout > 0 && elapsed + 5 > static_cast<long>(timeout) * 100)) {
            break;
        }
        ::usleep(50000);
    }
    KLIB_SET_ERR(KLIB_ERR_LOCK);
    return -1;
}
