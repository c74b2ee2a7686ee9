#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

const char* KLIBCSzHashRemoveKey(KLIBCSzHash* hash, const char* key)
{
    if (hash == nullptr || key == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    int i = hash_lookup(hash, key);
    if (i < 0) {
        return nullptr;
    }
    // A tombstone: the value stays so that probes carry on past this slot.
    const char* removed = slots(hash)[i].key;
    slots(hash)[i].key = nullptr;
    --hash->count;
    return removed;
}
