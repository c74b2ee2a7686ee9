/*
 * Collects section names from a file: a line counts when it starts with '[' and, trailing white
 * space aside, ends with ']'. Names are added to the caller's list, and its whole count is
 * returned.
 */
#include <klib/file.h>
#include <klib/str.h>

#include <cstring>

#include "core/io.hpp"
#include "core/log.hpp"

namespace {

bool white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int KLIBCFileEnumSection(const char* path, KLIBCSzList** list)
{
    if (path == nullptr || list == nullptr || *list == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueFile f(::fopen(path, "re"));
    if (!f) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    klib::UniqueMalloc<char> line;
    size_t cap = 0;
    ssize_t n;
    while ((n = klib::io::read_line(f.get(), line, cap)) >= 0) {
        const char* s = line.get();
        size_t len = std::strlen(s);
        if (len == 0 || s[0] != '[') {
            continue;
        }
        // The newline is still on the line, so the closing bracket is looked for before the
        // trailing white space.
        size_t end = len;
        while (end > 0 && white(s[end - 1])) {
            --end;
        }
        if (end == 0 || s[end - 1] != ']') {
            continue;
        }
        // buf has room for 1023 characters and a terminator. A longer header line ends the call,
        // with earlier names left in the list.
        if (n >= 1024) {
            return -1;
        }
        char buf[1024] = {};
        // The terminator is not copied; the zeroed buffer supplies it.
        std::memcpy(buf, s, len);
        KLIBCStrTrimSpace(buf, nullptr);
        char* close = std::strrchr(buf, ']');
        if (close != nullptr) {
            *close = '\0';
        }
        // The cut is at the last ']' and the name starts after the first '[', so "[a]b]" yields
        // "a]b".
        char* open = std::strchr(buf, '[');
        if (open == nullptr || KLIBCSzListPush(list, open + 1) < 0) {
            return -1;
        }
    }
    return (*list)->count;
}
