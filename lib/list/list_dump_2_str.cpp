/*
 * Joins entries in list order, checking the room for each separator and entry before copying it.
 */
#include <cstring>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

int KLIBCSzListDump2Str(const KLIBCSzList* list, const char* sep, char* buf, int size)
{
    if (list == nullptr || sep == nullptr || buf == nullptr || size <= 0) {
        KLOG("Parameter error");
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // The zero fill supplies the final NUL, as the copies below leave it out.
    std::memset(buf, 0, static_cast<size_t>(size));
    size_t sepLen = std::strlen(sep);
    size_t total = 0;
    for (int i = 0; i < list->count; ++i) {
        const char* s = entries(list)[i];
        size_t len = std::strlen(s);
        size_t add = len + (i > 0 ? sepLen : 0);
        // Equality fails too, keeping a byte for the NUL: "ab" and "cd" joined by "," need size 6.
        // On overflow the entries already copied stay in the buffer.
        if (total + add >= static_cast<size_t>(size)) {
            KLIB_SET_ERR(KLIB_ERR_OVERFLOW);
            return -1;
        }
        if (i > 0 && sepLen > 0) {
            std::memcpy(buf + total, sep, sepLen);
        }
        std::memcpy(buf + total + (i > 0 ? sepLen : 0), s, len);
        total += add;
    }
    return static_cast<int>(total);
}
