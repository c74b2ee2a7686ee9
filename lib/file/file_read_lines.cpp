/*
 * Appends a file's lines to the caller's list and returns 0 once the end is reached; lines added
 * before a failure stay there.
 */
#include <klib/file.h>

#include <cstdio>

#include "core/log.hpp"
#include "core/unique.hpp"

int KLIBCFileReadLines(const char* path, KLIBCSzList** list)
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
    char buf[1024];
    // fgets keeps the newline, and a line over 1023 bytes becomes several entries.
    while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
        if (KLIBCSzListPush(list, buf) < 0) {
            return -1;
        }
    }
    // fgets returns null at the end and on a read error alike; feof tells them apart.
    return std::feof(f.get()) != 0 ? 0 : -1;
}
