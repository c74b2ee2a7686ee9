/*
 * Trims blanks from both ends, then one pair of enclosing double quotes, in place or into dest,
 * and returns the new length.
 */
#include <klib/str.h>

#include <cstring>

#include "core/log.hpp"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

int KLIBCStrTrimSpace(char* str, char* dest)
{
    if (str == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    size_t len = std::strlen(str);
    // A destination inside the string would be overwritten while read.
    if (dest != nullptr && dest > str && dest <= str + len) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    const char* begin = str;
    while (*begin != '\0' && blank(*begin)) {
        ++begin;
    }
    const char* end = str + len;
    while (end > begin && blank(end[-1])) {
        --end;
    }
    // Blanks inside the quotes stay, so a quoted " a " returns 3. Without the length test a lone
    // quote would count as both ends.
    if (end - begin >= 2 && *begin == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    size_t n = static_cast<size_t>(end - begin);
    char* out = dest != nullptr ? dest : str;
    // Source and target can overlap, as when trimming in place, which memcpy does not allow.
    std::memmove(out, begin, n);
    out[n] = '\0';
    return static_cast<int>(n);
}
