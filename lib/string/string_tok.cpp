/*
 * Splits a string into its non-empty fields, appends them to the list and returns how many it
 * added.
 */
#include <klib/str.h>

#include <cstring>

#include "core/log.hpp"
#include "core/unique.hpp"

int KLIBCStrTok(const char* str, const char* delims, KLIBCSzList** list)
{
    if (str == nullptr || delims == nullptr || list == nullptr || *list == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Splitting writes terminators into the text, so it works on a copy.
    klib::UniqueMalloc<char> copy(::strdup(str));
    if (copy.get() == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return -1;
    }
    char* cursor = copy.get();
    int n = 0;
    while (char* field = KLIBCStrSepNonEmpty(&cursor, delims)) {
        // Fields pushed before a failure stay in the list.
        if (KLIBCSzListPush(list, field) < 0) {
            return -1;
        }
        ++n;
    }
    return n;
}
