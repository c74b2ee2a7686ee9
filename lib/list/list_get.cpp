/*
 * Bounds-checked read of one entry; the pointer refers to the list's own storage, which expansion
 * frees.
 */
#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

const char* KLIBCSzListGet(const KLIBCSzList* list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    return entries(list)[index];
}
