/*
 * Sorts a list's pointer array in byte or case-insensitive order and squeezes out its holes. Only
 * pointers move; the string bytes stay where they are.
 */
#include <cstdlib>
#include <cstring>

#include <klib/unicode.h>

#include "list/list_internal.hpp"

using namespace klib::list;

namespace {

// qsort passes the addresses of the array elements, which are themselves pointers, hence the extra
// dereference.
int by_bytes(const void* a, const void* b)
{
    return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

int by_case(const void* a, const void* b)
{
    int rc = KLIBCUnicodeUtf8StrCaseCmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
    // An uncomparable pair keeps qsort's order consistent by falling back
    // to bytes.
    return rc == -2 ? by_bytes(a, b) : rc;
}

}  // namespace

void KLIBCSzListCompact(KLIBCSzList* list)
{
    if (list == nullptr) {
        return;
    }
    char** e = entries(list);
    int out = 0;
    for (int i = 0; i < list->count; ++i) {
        if (e[i] != list->empty) {
            // Writing never overtakes reading, so one pass in place is enough: a, hole, b becomes
            // a, b and one slot returns to the free space.
            e[out++] = e[i];
        }
    }
    list->free += (list->count - out) * kEntry;
    list->count = out;
}

void KLIBCSzListSort(KLIBCSzList* list, int mode)
{
    if (list == nullptr) {
        return;
    }
    if (list->sortMode == KLIB_LIST_UNSORTED) {
        if ((mode & KLIB_LIST_SORT_BYTES) != 0) {
            // Holes go first, or they would be sorted in among the strings.
            KLIBCSzListCompact(list);
            std::qsort(entries(list), static_cast<size_t>(list->count), sizeof(char*), by_bytes);
        } else if ((mode & KLIB_LIST_SORT_CASE) != 0) {
            KLIBCSzListCompact(list);
            std::qsort(entries(list), static_cast<size_t>(list->count), sizeof(char*), by_case);
        }
    }
    list->sortMode = mode;
}
