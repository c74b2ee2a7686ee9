/*
 * Lists the internal volumes in order of number: it reads the table through the location filter,
 * has records built from the entries, and sorts them.
 */
#include <klib/volume.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"

namespace {

// Stable sort of the list by volume number.
VOLUME_INFO* sort_by_number(VOLUME_INFO* list)
{
    std::vector<VOLUME_INFO*> items;
    for (VOLUME_INFO* v = list; v != nullptr; v = v->next) {
        items.push_back(v);
    }
    std::stable_sort(items.begin(), items.end(), [](const VOLUME_INFO* a, const VOLUME_INFO* b) {
        return a->number < b->number;
    });
    // The nodes are relinked in place; the last one must get null, since its old next may point
    // back into the list.
    for (size_t i = 0; i < items.size(); ++i) {
        items[i]->next = i + 1 < items.size() ? items[i + 1] : nullptr;
    }
    return items.empty() ? nullptr : items.front();
}

}  // namespace

VOLUME_INFO* KLIBCVolumeMountVolInfoEnum(bool single, int flags)
{
    int mask = KLIB_VOL_LOC_INTERNAL_MASK;
    VOLUME_TABLE_FILTER filter{KLIBCVolumeLocationFilter, &mask};
    VOLUME_TABLE_ENTRY* table = nullptr;
    if (KLIBCVolumeTableEnum(&table, &filter) != 0) {
        KLOG("Fail to enum volume table");
        KLIB_SET_ERR(KLIB_ERR_VOLUME_TABLE);
        return nullptr;
    }
    VOLUME_INFO* list = nullptr;
    // A null result can mean failure or no volumes; the error code set here tells them apart. With
    // single set, the one record is picked before sorting, so it need not have the lowest number.
    if (KLIBCVolumeInfoListFromTable(&list, table, single, flags) != 0) {
        KLOG("Fail to get vol info list by vol tab list");
        KLIB_SET_ERR(KLIB_ERR_VOLUME_INFO);
    } else {
        list = sort_by_number(list);
        KLIB_SET_ERR(KLIB_ERR_NONE);
    }
    KLIBCVolumeTableFree(table);
    return list;
}
