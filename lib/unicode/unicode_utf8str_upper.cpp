/*
 * Upper-cases UTF-8 text by way of UTF-16. upper_utf16 decodes and upper-cases into a malloc'd
 * buffer, which the string comparison uses as well; KLIBCUnicodeUtf8StrUpper encodes that buffer
 * back to UTF-8. The caller's buffer is written only once src is no longer needed, so dest may be
 * src itself.
 */
#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <klib/unicode.h>

#include "core/log.hpp"
#include "unicode/unicode_internal.hpp"

namespace klib::unicode {

UniqueMalloc<UChar> upper_utf16(const char* src, int& len)
{
    size_t srcLen = std::strlen(src);
    // The limit keeps the sizes in this function within int32_t: 268435455 bytes give 2 *
    // 268435455 + 1 = 536870911 units, and UTF-16 needs no more units than the UTF-8 had bytes.
    if (srcLen > INT_MAX / 8) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return {};
    }
    int32_t cap = static_cast<int32_t>(2 * srcLen + 1);
    UniqueMalloc<UChar> wide(static_cast<UChar*>(std::malloc(static_cast<size_t>(cap) * sizeof(UChar))));
    if (wide.get() == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return {};
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t wideLen = 0;
    u_strFromUTF8(wide.get(), cap, &wideLen, src, static_cast<int32_t>(srcLen), &err);
    if (U_FAILURE(err)) {
        KLIB_SET_ERR(KLIB_ERR_CONVERT);
        return {};
    }
    int32_t upCap = 2 * wideLen + 1;
    UniqueMalloc<UChar> upper(static_cast<UChar*>(std::malloc(static_cast<size_t>(upCap) * sizeof(UChar))));
    if (upper.get() == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return {};
    }
    // The call may reallocate the buffer, so the holder lets go first and then takes back the
    // resulting pointer. That happens before the check, so a failure frees the buffer too.
    UChar* buf = upper.release();
    int n = KLIBCUnicodeUtf16StrUpper(wide.get(), &buf, upCap);
    upper.reset(buf);
    if (n < 0) {
        return {};
    }
    len = n;
    return upper;
}

}  // namespace klib::unicode

int KLIBCUnicodeUtf8StrUpper(const char* src, char* dest, int size)
{
    if (src == nullptr || size < 0 || (dest == nullptr && size > 0)) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (*src == '\0') {
        if (size > 0) {
            *dest = '\0';
        }
        return 0;
    }
    int wideLen = 0;
    klib::UniqueMalloc<UChar> upper = klib::unicode::upper_utf16(src, wideLen);
    if (upper.get() == nullptr) {
        return -1;
    }
    // One UTF-16 unit takes at most three UTF-8 bytes, so six leave room to spare.
    int32_t cap = 6 * wideLen + 1;
    klib::UniqueMalloc<char> utf8(static_cast<char*>(std::malloc(static_cast<size_t>(cap))));
    if (utf8.get() == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return -1;
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t outLen = 0;
    u_strToUTF8(utf8.get(), cap, &outLen, upper.get(), wideLen, &err);
    if (U_FAILURE(err)) {
        KLIB_SET_ERR(KLIB_ERR_CONVERT);
        return -1;
    }
    // The full length is returned even if the text did not fit: "abc" with size 3 leaves dest
    // empty and returns 3, so a size of 4 is needed.
    if (outLen < size) {
        std::memcpy(dest, utf8.get(), static_cast<size_t>(outLen));
        dest[outLen] = '\0';
    } else if (size > 0) {
        *dest = '\0';
    }
    return outLen;
}
