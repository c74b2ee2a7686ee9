/*
 * Upper-cases a terminated UTF-16 string into a malloc'd buffer, which may be reallocated, so
 * callers must go on with the new *dest.
 */
#include <unicode/ustring.h>

#include <cstdlib>

#include <klib/unicode.h>

#include "core/log.hpp"

int KLIBCUnicodeUtf16StrUpper(const UChar* src, UChar** dest, int capacity)
{
    if (src == nullptr || dest == nullptr || *dest == nullptr || capacity <= 0) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = u_strToUpper(*dest, capacity, src, -1, "", &err);
    // On overflow ICU returns the full length: capacity 4 and a result of 6 grow the buffer to 7
    // units, terminator included.
    if (U_FAILURE(err) && len >= capacity) {
        auto* grown = static_cast<UChar*>(std::realloc(*dest, (static_cast<size_t>(len) + 1) * sizeof(UChar)));
        if (grown == nullptr) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return -1;
        }
        *dest = grown;
        // ICU functions return at once if err already holds a failure.
        err = U_ZERO_ERROR;
        len = u_strToUpper(*dest, len + 1, src, -1, "", &err);
    }
    if (U_FAILURE(err)) {
        KLIB_SET_ERR(KLIB_ERR_CONVERT);
        return -1;
    }
    return len;
}
