/*
 * Tests whether the text before a line's '=', once trimmed, equals a key exactly, case included.
 * Lines that begin with ';' or '#' do not match. Splitting cuts the line in place, so a caller
 * that still needs it must pass a copy.
 */
#include <klib/file.h>
#include <klib/str.h>

#include <cstring>

#include "core/log.hpp"
#include "core/unique.hpp"

int KLIBCFileLineKeyMatch(char* line, const char* key)
{
    if (line == nullptr || key == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return 0;
    }
    if (line[0] == ';' || line[0] == '#') {
        return 0;
    }
    char* cursor = line;
    char* field = KLIBCStrSepNonEmpty(&cursor, "=");
    if (field == nullptr) {
        return 0;
    }
    klib::UniqueMalloc<char> norm(::strdup(field));
    if (norm.get() == nullptr) {
        return 0;
    }
    if (KLIBCStrTrimSpace(norm.get(), nullptr) < 0) {
        return 0;
    }
    return std::strcmp(norm.get(), key) == 0 ? 1 : 0;
}
