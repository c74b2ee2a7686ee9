/*
 * Multiplies the blocks open to unprivileged users by the block size; 0 means a failure or no
 * space left.
 */
#include <klib/fs.h>

#include <sys/statfs.h>

#include "core/log.hpp"

uint64_t KLIBCFSGetFSAvailSize(const char* path)
{
    if (path == nullptr) {
        ::syslog(LOG_ERR, "%s(%d)bad parameter", KLIB_MODULE, __LINE__);
        return 0;
    }
    struct statfs st {};
    if (::statfs(path, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}
