#include <klib/disk.h>

#include "core/log.hpp"

// The system partition lookup needs the RAID and disk layers, which this
// build does not carry yet: it fails, so that no caller acts on a guess.
int KLIBCDiskSysDevicePathGet(char* buf, size_t size)
{
    if (buf != nullptr && size > 0) {
        buf[0] = '\0';
    }
    KLOG("system partition lookup is not available in this build");
    KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
    return -1;
}
