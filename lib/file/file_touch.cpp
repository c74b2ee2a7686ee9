#include <klib/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/io.hpp"
#include "core/log.hpp"

int KLIBCFileTouch(const char* path)
{
    if (path == nullptr) {
        KLOG("Bad parameters");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Markers live in the shared /tmp: whatever another user put at the name
    // (a link to a file of ours, a FIFO, a file of theirs) is never followed,
    // written or taken for ours. Only our own regular file counts as there.
    if (klib::io::is_sole_regular(path, ::geteuid())) {
        return 0;
    }
    klib::UniqueFd fd = klib::io::open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd) {
        int saved = errno;
        // Made by us an instant ago, by another process of ours.
        if (saved == EEXIST && klib::io::is_sole_regular(path, ::geteuid())) {
            return 0;
        }
        errno = saved;
        KLOG("file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}
