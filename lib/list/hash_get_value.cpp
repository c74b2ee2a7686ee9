/*
 * Returns a pointer into the hash's own block, so a later set may overwrite or free the string.
 */
#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

const char* KLIBCSzHashGetValue(const KLIBCSzHash* hash, const char* key)
{
    if (hash == nullptr || key == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    int i = hash_lookup(hash, key);
    return i < 0 ? nullptr : slots(hash)[i].value;
}
