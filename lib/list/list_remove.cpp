/*
 * Closes the gap in the pointer array and gives back one slot; the string's bytes stay, so the
 * returned pointer is readable until the block is freed.
 */
#include <cstring>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

const char* KLIBCSzListRemove(KLIBCSzList* list, int index)
{
    if (list == nullptr || index < 0 || index >= list->count) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    char** e = entries(list);
    const char* removed = e[index];
    std::memmove(&e[index], &e[index + 1], static_cast<size_t>(list->count - index - 1) * sizeof(char*));
    --list->count;
    list->free += kEntry;
    return removed;
}
