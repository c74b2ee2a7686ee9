/*
 * Walks the slots in table order, skipping keyless ones, so keys come out in no useful order.
 */
#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

int KLIBCSzHashEnumKey(const KLIBCSzHash* hash, KLIBCSzList** list)
{
    if (hash == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    int n = 0;
    for (int i = 0; i < hash->buckets; ++i) {
        const char* key = slots(hash)[i].key;
        if (key == nullptr) {
            continue;
        }
        // A failed push leaves the keys already pushed in the list.
        if (list != nullptr && KLIBCSzListPush(list, key) < 0) {
            return -1;
        }
        ++n;
    }
    return n;
}
