/*
 * Compares two UTF-8 strings by upper-casing both and letting the shared collator order the
 * results.
 */
#include <klib/unicode.h>

#include "core/log.hpp"
#include "unicode/unicode_internal.hpp"

int KLIBCUnicodeUtf8StrCaseCmp(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        // Errors give -2 because -1 already means that a sorts first.
        return -2;
    }
    UCollator* coll = KLIBCUnicodeOpenCollator();
    if (coll == nullptr) {
        return -2;
    }
    int lenA = 0;
    int lenB = 0;
    klib::UniqueMalloc<UChar> ua = klib::unicode::upper_utf16(a, lenA);
    // An empty string still yields a buffer, so null means failure alone.
    if (ua.get() == nullptr) {
        return -2;
    }
    klib::UniqueMalloc<UChar> ub = klib::unicode::upper_utf16(b, lenB);
    if (ub.get() == nullptr) {
        return -2;
    }
    switch (ucol_strcoll(coll, ua.get(), lenA, ub.get(), lenB)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    default:
        return 0;
    }
}
