/*
 * Creates, frees and empties list blocks; reset does the layout for both new and reused blocks.
 */
#include <cstdlib>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

KLIBCSzList* KLIBCSzListAlloc(int size)
{
    if (size < kMinBlock) {
        size = kMinBlock;
    }
    auto* l = static_cast<KLIBCSzList*>(std::malloc(static_cast<size_t>(size)));
    if (l == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return nullptr;
    }
    // The size must be set before the reset, which derives the free space and string area from it.
    l->size = size;
    l->sortMode = KLIB_LIST_UNSORTED;
    KLIBCSzListReset(l);
    return l;
}

void KLIBCSzListFree(KLIBCSzList* list)
{
    std::free(list);
}

// The sort mode survives, so an emptied sorted list stays sorted.
void KLIBCSzListReset(KLIBCSzList* list)
{
    if (list == nullptr) {
        return;
    }
    char* base = reinterpret_cast<char*>(list);
    list->count = 0;
    list->free = list->size - kHeader;
    list->top = base + list->size;
    // The first string stored ends on this byte, so it stays NUL either way.
    list->empty = base + list->size - 1;
    *list->empty = '\0';
}
