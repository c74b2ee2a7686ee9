/*
 * Turns volume table entries into the list of volume records handed to callers. Each entry first
 * passes the filter on gluster use and the hidden attribute, then its mount point is parsed for
 * number and kind, and the file system information is added if it can be had. The finished chain
 * goes behind whatever the caller's list already holds.
 */
#include <klib/fs.h>
#include <klib/volume.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"

void KLIBCVolumeInfoListFree(VOLUME_INFO* list)
{
    while (list != nullptr) {
        VOLUME_INFO* next = list->next;
        std::free(list);
        list = next;
    }
}

namespace {

// Whether an internal volume belongs in the list under `flags`.
bool wanted(const VOLUME_TABLE_ENTRY* e, int flags)
{
    // The two flags apply to internal and expansion locations; entries from elsewhere are kept
    // without looking at the disk.
    if (e->location != KLIB_VOL_LOC_INTERNAL && e->location != KLIB_VOL_LOC_EUNIT) {
        return true;
    }
    // A failed check returns a negative number, not 1, so it does not hide the volume.
    if (KLIBCVolumeIsUsedByGlusterfs(e->mountPoint) == 1 && (flags & KLIB_VOL_WITH_GLUSTER_BRICKS) == 0) {
        return false;
    }
    int attribute = 0;
    if (KLIBCVolumeAttributeGet(e->mountPoint, &attribute) != 0) {
        KLOG("Failed to get volume attribute over [%s]", e->mountPoint);
        return false;
    }
    return (attribute & KLIB_VOL_ATTR_HIDDEN) == 0 || (flags & KLIB_VOL_WITH_HIDDEN) != 0;
}

}  // namespace

// The caller must initialise *list, to null or to a list to extend. On failure it is left as it
// was, and the records built so far are freed.
int KLIBCVolumeInfoListFromTable(VOLUME_INFO** list, const VOLUME_TABLE_ENTRY* entries, bool single, int flags)
{
    if (list == nullptr) {
        KLOG("Bad parameters");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    VOLUME_INFO* built = nullptr;
    for (const VOLUME_TABLE_ENTRY* e = entries; e != nullptr; e = e->next) {
        auto* v = static_cast<VOLUME_INFO*>(std::calloc(1, sizeof(VOLUME_INFO)));
        if (v == nullptr) {
            KLOG("Fail to allocate. errno=%m");
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            KLIBCVolumeInfoListFree(built);
            return -1;
        }
        if (!wanted(e, flags)) {
            std::free(v);
            continue;
        }
        VOLUME_PATH parsed{};
        if (KLIBCVolumePathParse(e->mountPoint, &parsed) != 1) {
            KLOG("Failed to parse volume path: %s", e->mountPoint);
            std::free(v);
            KLIBCVolumeInfoListFree(built);
            return -1;
        }
        FS_INFO* fs = nullptr;
        // A volume without file system information is still listed, with mounted 0 and fstype -1.
        if (FSInfoGet(e->mountPoint, &fs) < 0) {
            KLOG("Failed to get file system information: %s", e->mountPoint);
            fs = nullptr;
        }
        v->number = parsed.number;
        v->kind = parsed.kind;
        v->container = e->container;
        std::snprintf(v->device, sizeof v->device, "%s", e->device);
        std::snprintf(v->mountPoint, sizeof v->mountPoint, "%s", e->mountPoint);
        if (fs != nullptr) {
            v->mounted = 1;
            v->avail = fs->avail;
            v->total = fs->total;
            v->fstype = fs->type;
            v->writable = e->status == KLIB_VOL_STATUS_CRASHED || fs->state == KLIB_FS_STATE_RO ? 0 : 1;
        } else {
            v->fstype = -1;
        }
        FSInfoFree(fs);
        // The table list is in reverse file order; prepending restores it.
        v->next = built;
        built = v;
        // Skipped entries do not count: this stops after the first record that was really added.
        if (single) {
            break;
        }
    }
    VOLUME_INFO** tail = list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = built;
    return 0;
}
