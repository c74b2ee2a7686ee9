// The patch's boot images and root archive are checked against the patch's
// own checksum list before anything is erased or staged: a damaged image
// would otherwise be flashed and then "verified" against the same damaged
// file, and a damaged archive staged with a fresh checksum of the damage.
#include "updater/shared/updater_payload.h"

#include <sys/stat.h>

#include <cstdio>

#include <klib/cksum.h>
#include <klib/error.h>

#include "core/log.hpp"

namespace {

// Every file of the boot image sets, whichever medium the appliance has.
constexpr const char* kBootImages[] = {"RedBoot.msys", "zImage", "rd.bin", "vendor", "FIS directory"};

}  // namespace

int UPDTCheckPayload(const char* patchDir, const char* name)
{
    uint32_t rc = KLIBCCksumCheckListed(patchDir, name);
    if (rc == 0 || rc == KLIB_ERR_NO_ENTRY) {
        return 0;
    }
    KLOG("%s/%s does not match %s [0x%04X]", patchDir, name, KLIB_CKSUM_LIST, rc);
    return -1;
}

int UPDTCheckBootImages(const char* patchDir)
{
    for (const char* name : kBootImages) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", patchDir, name);
        struct stat st {};
        if (::lstat(path, &st) != 0) {
            continue;  // not brought by this patch
        }
        if (UPDTCheckPayload(patchDir, name) != 0) {
            return -1;
        }
    }
    return 0;
}
