/*
 * Turns a partition name into its MTD number by reading the name files under /sys/class/mtd. The
 * search stops at the first match and takes the number from that file's path. The result is -1
 * when nothing matches or the search breaks off.
 */
#include <klib/mtd.h>
#include <klib/proc.h>

#include <glob.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "core/unique.hpp"

int KESTMTDFindPartByName(const char* name)
{
    if (name == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    glob_t g{};
    // GLOB_NOSORT leaves the order of the paths open, so the search cannot count on ascending
    // device numbers.
    int rc = ::glob("/sys/class/mtd/mtd*/name", GLOB_NOSORT, nullptr, &g);
    if (rc == GLOB_NOMATCH || (rc == 0 && g.gl_pathc == 0)) {
        ::globfree(&g);
        KLOG("No mtd device.");
        KLIB_SET_ERR(KLIB_ERR_NO_ENTRY);
        return -1;
    }
    if (rc != 0) {
        ::globfree(&g);
        KLOG("glob mtd path fail failed");
        KLIB_SET_ERR(KLIB_ERR_GLOB);
        return -1;
    }
    int found = -1;
    for (size_t i = 0; i < g.gl_pathc && found < 0; ++i) {
        const char* path = g.gl_pathv[i];
        // An unreadable file is passed over, whereas a failed open or read below ends the search.
        if (::access(path, R_OK) != 0) {
            continue;
        }
        klib::UniqueFile f(std::fopen(path, "re"));
        if (!f) {
            KLIB_SET_ERR(KLIB_ERR_OPEN);
            break;
        }
        char line[32] = {};
        if (KLIBCProcFgets(line, sizeof line, f.get()) == nullptr) {
            KLOG("Fail to read %s", path);
            KLIB_SET_ERR(KLIB_ERR_READ);
            break;
        }
        if (std::strncmp(line, name, std::strlen(name)) == 0) {
            // ".../mtdN/name": N is the number after the last "mtd".
            const char* dir = std::strstr(path, "/sys/class/mtd/mtd");
            // For /sys/class/mtd/mtd3/name this gives 3, because atoi stops at the slash.
            found = dir != nullptr ? std::atoi(dir + std::strlen("/sys/class/mtd/mtd")) : -1;
        }
    }
    ::globfree(&g);
    return found;
}
