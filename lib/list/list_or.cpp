/*
 * Merges the strings of one list into another, adding those that are not there yet. The target is
 * either the first list itself, compacted and possibly moved, or with KLIB_LIST_OR_NEW a fresh
 * list filled from the first. Each string of the second list is then looked up in the growing
 * result and pushed when absent.
 */
#include <climits>
#include <cstring>

#include <klib/unicode.h>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

namespace {

bool is_sorted(int mode)
{
    return mode == KLIB_LIST_SORT_BYTES || mode == KLIB_LIST_SORT_CASE;
}

// Bisection works only if the list is ordered by the same comparison that is asked for; otherwise
// each string is compared in turn.
bool contains(const KLIBCSzList* l, const char* s, bool ignoreCase)
{
    if (l->sortMode == (ignoreCase ? KLIB_LIST_SORT_CASE : KLIB_LIST_SORT_BYTES)) {
        bool found = false;
        (void)bisect(l, l->sortMode, s, found);
        return found;
    }
    for (int i = 0; i < l->count; ++i) {
        if (is_hole(l, i)) {
            continue;
        }
        const char* e = entries(l)[i];
        if (ignoreCase ? KLIBCUnicodeUtf8StrCaseCmp(e, s) == 0 : std::strcmp(e, s) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

KLIBCSzList* KLIBCSzListOr(KLIBCSzList** list, const KLIBCSzList* other, int flags)
{
    if (list == nullptr || *list == nullptr || other == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    KLIBCSzList* first = *list;
    // Two lists sorted in different orders are refused; an unsorted list combines with either
    // order.
    if (is_sorted(first->sortMode) && is_sorted(other->sortMode) && first->sortMode != other->sortMode) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return nullptr;
    }
    // One case-insensitive list is enough to make the whole merge ignore case.
    bool ignoreCase = first->sortMode == KLIB_LIST_SORT_CASE || other->sortMode == KLIB_LIST_SORT_CASE;

    KLIBCSzList* result = nullptr;
    if ((flags & KLIB_LIST_OR_NEW) != 0) {
        if (first->size > INT_MAX - other->size) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return nullptr;
        }
        result = KLIBCSzListAlloc(first->size + other->size);
        if (result == nullptr) {
            return nullptr;
        }
        // The mode is set before the first push, so that the pushes already keep the order.
        result->sortMode = first->sortMode;
        for (int i = 0; i < first->count; ++i) {
            if (!is_hole(first, i) && KLIBCSzListPush(&result, entries(first)[i]) < 0) {
                KLIBCSzListFree(result);
                return nullptr;
            }
        }
    } else {
        KLIBCSzListCompact(first);
        result = first;
    }

    for (int i = 0; i < other->count; ++i) {
        if (is_hole(other, i)) {
            continue;
        }
        const char* s = entries(other)[i];
        // Earlier additions count too: merging b, b into a gives a, b. Duplicates already in the
        // first list stay.
        if (contains(result, s, ignoreCase)) {
            continue;
        }
        // Pushing into a sorted result inserts in order, which keeps it sorted.
        if (KLIBCSzListPush(&result, s) < 0) {
            // A new list is dropped, but an in-place one may have moved during earlier pushes, so
            // the caller needs its current address.
            if ((flags & KLIB_LIST_OR_NEW) != 0) {
                KLIBCSzListFree(result);
            } else {
                *list = result;
            }
            return nullptr;
        }
    }
    if ((flags & KLIB_LIST_OR_NEW) == 0) {
        *list = result;
    }
    return result;
}
