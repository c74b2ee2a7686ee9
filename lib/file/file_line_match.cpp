/*
 * Tests a text against a pattern as a prefix, a suffix or a substring, on request with both
 * upper-cased first. The comparison runs on private copies, and a copy that cannot be made counts
 * as no match.
 */
#include <klib/file.h>
#include <klib/unicode.h>

#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/unique.hpp"

namespace {

klib::UniqueMalloc<char> copy_of(const char* s, bool upper)
{
    if (!upper) {
        return klib::UniqueMalloc<char>(::strdup(s));
    }
    // The first call only measures, since upper-casing UTF-8 can change the byte length; the
    // second must produce that same length or the copy is dropped.
    int need = KLIBCUnicodeUtf8StrUpper(s, nullptr, 0);
    if (need < 0) {
        return {};
    }
    klib::UniqueMalloc<char> out(static_cast<char*>(std::malloc(static_cast<size_t>(need) + 1)));
    if (out.get() == nullptr || KLIBCUnicodeUtf8StrUpper(s, out.get(), need + 1) != need) {
        return {};
    }
    return out;
}

}  // namespace

int KLIBCFileLineMatch(const char* name, const char* pattern, int flags)
{
    if (flags < 0 || name == nullptr || pattern == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return 0;
    }
    if (name[0] == ';' || name[0] == '#') {
        return 0;
    }
    bool upper = (flags & KLIB_MATCH_UPPER) != 0;
    klib::UniqueMalloc<char> n = copy_of(name, upper);
    klib::UniqueMalloc<char> p = copy_of(pattern, upper);
    if (n.get() == nullptr || p.get() == nullptr) {
        // Without upper-casing, strdup is the only step that can fail here, so the cause is known
        // to be memory.
        if (!upper) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        }
        return 0;
    }
    // The prefix test comes first, so with both flags set the suffix flag has no effect.
    if ((flags & KLIB_MATCH_PREFIX) != 0) {
        return std::strstr(n.get(), p.get()) == n.get() ? 1 : 0;
    }
    if ((flags & KLIB_MATCH_SUFFIX) != 0) {
        // The suffix is measured from the last newline. For "name.conf\n" and ".conf", end is at 9
        // and plen is 5, so the bytes from offset 4 are compared.
        const char* end = std::strrchr(n.get(), '\n');
        if (end == nullptr) {
            end = n.get() + std::strlen(n.get());
        }
        size_t plen = std::strlen(p.get());
        // A pattern longer than the text would put end - plen before the buffer.
        if (static_cast<size_t>(end - n.get()) < plen) {
            return 0;
        }
        return std::memcmp(end - plen, p.get(), plen) == 0 ? 1 : 0;
    }
    return std::strstr(n.get(), p.get()) != nullptr ? 1 : 0;
}
