/*
 * Moves a list into a new block of twice the size, copying its live strings downward from the top
 * and rebuilding the pointers to match. On success the old block is freed, so the caller must
 * switch to the returned list; on failure the old one is untouched.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

KLIBCSzList* KLIBCSzListExpand(KLIBCSzList* list)
{
    if (list == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    if (list->size > INT_MAX / 2) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return nullptr;
    }
    KLIBCSzList* n = KLIBCSzListAlloc(list->size * 2);
    if (n == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return nullptr;
    }
    n->sortMode = list->sortMode;
    n->count = list->count;
    n->free -= list->count * kEntry;
    char** dst = entries(n);
    for (int i = 0; i < list->count; ++i) {
        if (is_hole(list, i)) {
            // The hole must refer to the new list's own marker, or is_hole would take it for a
            // string.
            dst[i] = n->empty;
            continue;
        }
        const char* s = entries(list)[i];
        int len = static_cast<int>(std::strlen(s)) + 1;
        n->top -= len;
        std::memcpy(n->top, s, static_cast<size_t>(len));
        n->free -= len;
        dst[i] = n->top;
    }
    std::free(list);
    return n;
}
