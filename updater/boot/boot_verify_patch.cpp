/*
 * Turns the checksum library's directory check into 0 or -1, logging failures.
 */
#include <klib/cksum.h>

#include "core/log.hpp"
#include "updater/boot/boot.h"

int KESTBootVerifyPatch(const char* dir)
{
    if (KLIBCCksumCheckDir(dir) == 0) {
        return 0;
    }
    KLOG_FN("fail to copy checksum file.");
    return -1;
}
