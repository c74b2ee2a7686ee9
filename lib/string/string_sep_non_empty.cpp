/*
 * Returns the next non-empty field, cutting the text in place: "a,,b" split at commas gives "a",
 * then "b", then null.
 */
#include <cstring>

#include <klib/str.h>

char* KLIBCStrSepNonEmpty(char** cursor, const char* delims)
{
    if (cursor == nullptr || *cursor == nullptr || delims == nullptr) {
        return nullptr;
    }
    char* field = nullptr;
    while ((field = ::strsep(cursor, delims)) != nullptr) {
        if (*field != '\0') {
            return field;
        }
    }
    return nullptr;
}
