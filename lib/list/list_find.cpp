/*
 * Finds an exact, byte-wise match, by bisection when the list is in byte order and otherwise by a
 * scan that skips holes.
 */
#include <cstring>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

int KLIBCSzListFind(const KLIBCSzList* list, const char* str)
{
    // A list in case-insensitive order is refused.
    if (list == nullptr || str == nullptr || list->sortMode == KLIB_LIST_SORT_CASE) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (list->sortMode == KLIB_LIST_SORT_BYTES) {
        bool found = false;
        int i = bisect(list, KLIB_LIST_SORT_BYTES, str, found);
        return found ? i : -1;
    }
    for (int i = 0; i < list->count; ++i) {
        if (!is_hole(list, i) && std::strcmp(entries(list)[i], str) == 0) {
            return i;
        }
    }
    return -1;
}
