/*
 * Tells whether a volume holds gluster bricks: on a storage node, it looks for "@brick" in the
 * volume's root directory.
 */
#include <klib/conf.h>
#include <klib/file.h>
#include <klib/volume.h>

#include "core/log.hpp"

int KLIBCVolumeIsUsedByGlusterfs(const char* path)
{
    if (path == nullptr) {
        KLOG("Bad Parameter.");
        return -1;
    }
    int node = KLIBCGlusterIsStorageNode();
    if (node < 0) {
        KLOG("Failed to check storage node of glusterservice.");
        return node;
    }
    if (node == 0) {
        return 0;
    }
    VOLUME_ROOT root{};
    if (KLIBCVolumeRootGet(path, &root) != 0) {
        return -1;
    }
    // Other kinds answer 0 without a directory scan; KLIB_VOL_KIND_X counts only with dual-head
    // support.
    if (!(root.kind == KLIB_VOL_KIND_VOLUME || (root.kind == KLIB_VOL_KIND_X && KLIBCConfSupportDualHead() == 1))) {
        return 0;
    }
    KLIBCSzList* list = KLIBCSzListAlloc(0);
    if (list == nullptr) {
        KLOG("Failed to alloc list.");
        return -1;
    }
    int n = KLIBCFileEnumDir(root.root, "@brick", &list, 0);
    // The count alone decides, so the list can go before the error check.
    KLIBCSzListFree(list);
    if (n < 0) {
        return n;
    }
    return n > 0 ? 1 : 0;
}
