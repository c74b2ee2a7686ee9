/*
 * Puts strings into a list's single block, where pointers grow up from the header and string bytes
 * grow down from top. An insert first settles the index, by bisection for a sorted list, then
 * works out the bytes needed, expands the block until they fit and lets store write the string and
 * its pointer. Expansion moves the list, which is why callers pass the address of their pointer.
 */
#include <cstring>

#include <klib/unicode.h>

#include "core/log.hpp"
#include "list/list_internal.hpp"

namespace klib::list {

int compare(int mode, const char* a, const char* b, bool& failed)
{
    if (mode == KLIB_LIST_SORT_CASE) {
        int rc = KLIBCUnicodeUtf8StrCaseCmp(a, b);
        if (rc == -2) {
            failed = true;
            return 0;
        }
        return rc;
    }
    int rc = std::strcmp(a, b);
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

int bisect(const KLIBCSzList* l, int mode, const char* str, bool& found)
{
    found = false;
    int low = 0;
    int high = l->count - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        bool failed = false;
        int c = compare(mode, entries(l)[mid], str, failed);
        if (failed) {
            // A comparison that cannot be made ends the search unmatched.
            return low;
        }
        // With equal entries the first one the halving hits is reported, not necessarily the
        // lowest.
        if (c > 0) {
            high = mid - 1;
        } else if (c < 0) {
            low = mid + 1;
        } else {
            found = true;
            return mid;
        }
    }
    return low;
}

int store(KLIBCSzList* l, int index, const char* str, int need)
{
    int len = static_cast<int>(std::strlen(str)) + 1;
    l->top -= len;
    std::memcpy(l->top, str, static_cast<size_t>(len));
    char** e = entries(l);
    if (index < l->count) {
        std::memmove(&e[index + 1], &e[index], static_cast<size_t>(l->count - index) * sizeof(char*));
        ++l->count;
    } else {
        // Skipped slots become holes: with count 2 and index 5, slots 2 to 4 are filled and count
        // becomes 6.
        for (int i = l->count; i < index; ++i) {
            e[i] = l->empty;
        }
        l->count = index + 1;
    }
    e[index] = l->top;
    l->free -= need;
    return index;
}

}  // namespace klib::list

using namespace klib::list;

int KLIBCSzListInsert(KLIBCSzList** list, int index, const char* str)
{
    if (list == nullptr || *list == nullptr || str == nullptr || index < 0) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    KLIBCSzList* l = *list;
    // A sorted list ignores the caller's index. An equal string is still inserted, in front of the
    // match.
    if (l->sortMode == KLIB_LIST_SORT_BYTES || l->sortMode == KLIB_LIST_SORT_CASE) {
        bool found = false;
        index = bisect(l, l->sortMode, str, found);
    }
    size_t len = std::strlen(str);
    // Inside the list one pointer slot is added; with count 2 and index 5 it is 5 - 2 + 1 = 4.
    long long added = index < l->count ? 1 : static_cast<long long>(index) - l->count + 1;
    long long need = static_cast<long long>(len) + 1 + added * kEntry;
    if (need > INT32_MAX / 4) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return -1;
    }
    while (l->free < need) {
        KLIBCSzList* n = KLIBCSzListExpand(l);
        if (n == nullptr) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return -1;
        }
        // The old block is already freed, so the caller's pointer is updated each round, even if a
        // later round fails.
        l = n;
        *list = n;
    }
    return store(l, index, str, static_cast<int>(need));
}

int KLIBCSzListPush(KLIBCSzList** list, const char* str)
{
    if (list == nullptr || *list == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    return KLIBCSzListInsert(list, (*list)->count, str);
}
