/*
 * Writes one of two fixed device paths to the caller's buffer, /dev/md0 when the RAID query
 * returns 1 and /dev/sda1 otherwise; 10 bytes hold either with its terminator.
 */
#include <klib/conf.h>
#include <klib/disk.h>

#include <cstdio>

#include "core/log.hpp"

int KLIBCDiskSysDevicePathGet(char* buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        KLOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (KLIBCConfSupportRaid() == 1) {
        std::snprintf(buf, size, "%s", "/dev/md0");
    } else {
        std::snprintf(buf, size, "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
