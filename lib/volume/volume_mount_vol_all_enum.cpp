/*
 * Collects internal and external volumes into one list, as the location bits in kinds ask.
 */
#include <klib/volume.h>

#include "core/log.hpp"

VOLUME_INFO* KLIBCVolumeMountVolAllEnum(bool single, int kinds, int flags)
{
    if (kinds == 0) {
        kinds = 1;
    }
    VOLUME_INFO* list = nullptr;
    if ((kinds & KLIB_VOL_LOC_INTERNAL_MASK) != 0) {
        list = KLIBCVolumeMountVolInfoEnum(single, flags);
    }
    // External records are appended to the internal ones. With single set, each half may give one,
    // so the result can hold two. A failure here is logged and the internal part is still
    // returned.
    if ((kinds & KLIB_VOL_LOC_EXTERNAL_MASK) != 0) {
        int mask = kinds & KLIB_VOL_LOC_EXTERNAL_MASK;
        VOLUME_TABLE_FILTER filter{KLIBCVolumeLocationFilter, &mask};
        VOLUME_TABLE_ENTRY* table = nullptr;
        if (KLIBCVolumeTableEnum(&table, &filter) != 0) {
            KLOG("Fail to enum volume table");
            KLOG("Fail to enum external volume");
        } else if (KLIBCVolumeInfoListFromTable(&list, table, single, 0) != 0) {
            KLOG("Fail to get vol info list by vol tab list");
            KLOG("Fail to enum external volume");
        }
        KLIBCVolumeTableFree(table);
    }
    return list;
}
