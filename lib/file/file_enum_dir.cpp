/*
 * Adds the names of a directory's entries to the caller's list, filtered by type and by an
 * optional pattern. The result is the list's whole count, so names it held before the call are
 * included.
 */
#include <klib/file.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/log.hpp"
#include "core/unique.hpp"

int KLIBCFileEnumDir(const char* dir, const char* pattern, KLIBCSzList** list, int flags)
{
    if (flags < 0 || dir == nullptr || list == nullptr || *list == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::UniqueDir d(::opendir(dir));
    if (!d) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }
    bool dirs = (flags & KLIB_ENUM_DIRS) != 0;
    bool files = (flags & KLIB_ENUM_FILES) != 0;
    if (!dirs && !files) {
        // With neither type flag given, directories and regular files are both wanted.
        dirs = files = true;
    }
    while (struct dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st {};
        // stat follows links, so a link is judged by its target; a dangling link or an entry
        // removed meanwhile is skipped.
        if (::stat(path, &st) != 0) {
            continue;
        }
        if (!((dirs && S_ISDIR(st.st_mode)) || (files && S_ISREG(st.st_mode)))) {
            continue;
        }
        // The same flags also choose the match mode. With a pattern, names that begin with ';' or
        // '#' are left out.
        if (pattern != nullptr && KLIBCFileLineMatch(e->d_name, pattern, flags) == 0) {
            continue;
        }
        (void)KLIBCSzListPush(list, e->d_name);
    }
    return (*list)->count;
}
