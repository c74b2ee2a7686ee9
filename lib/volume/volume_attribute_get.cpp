/*
 * Reads a volume's attribute number from an extended attribute on its root, and falls back to the
 * file system information when that cannot be read or is empty.
 */
#include <klib/fs.h>
#include <klib/volume.h>

#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"

int KLIBCVolumeAttributeGet(const char* path, int* attribute)
{
    if (path == nullptr || attribute == nullptr) {
        KLOG("Bad Parameter.");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    VOLUME_ROOT root{};
    if (KLIBCVolumeRootGet(path, &root) != 0) {
        return -1;
    }
    char value[1025] = {};
    // One byte stays free, so at most 1024 are read; a longer value makes the call fail and takes
    // the fallback below.
    ssize_t n = ::getxattr(root.root, "user.kest.vol.attr", value, sizeof value - 1);
    if (n <= 0) {
        FS_INFO* info = nullptr;
        int rc = FSInfoGet(root.root, &info);
        if (rc < 0) {
            KLOG("Fail to get file system information of [%s]", root.root);
            return -1;
        }
        *attribute = rc == 1 ? 1 : 0;
        FSInfoFree(info);
        return 0;
    }
    // The value is stored with its terminating NUL: the last byte goes.
    value[n - 1] = '\0';
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old value would look like an overflow.
    errno = 0;
    long v = std::strtol(value, &end, 10);
    if (end == value || errno != 0) {
        KLOG("Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno, value);
        return -1;
    }
    *attribute = static_cast<int>(v);
    return 0;
}
