/*
 * Lists the paths of the valid service descriptions in the base directory. Files whose names end
 * in .cfg are checked by servicecfg_validate; those that pass are appended to the caller's list,
 * and those that fail are moved to the error directory, so calling this can change the disk. A bad
 * file does not fail the call, but a failed listing or push does.
 */
#include <klib/file.h>
#include <klib/service.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "servicecfg/servicecfg_internal.hpp"

int servicecfg_enum(KLIBCSzList** list)
{
    SERVICECFG_CHECK_ARG(nullptr != list && nullptr != *list, -1);
    KLIBCSzList* names = KLIBCSzListAlloc(1024);
    if (names == nullptr) {
        return -1;
    }
    if (KLIBCFileEnumDir(SERVICECFG_BASE_DIR, nullptr, &names, KLIB_ENUM_FILES) < 0) {
        KLIBCSzListFree(names);
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < names->count; ++i) {
        const char* name = KLIBCSzListGet(names, i);
        size_t len = name != nullptr ? std::strlen(name) : 0;
        // The length test comes first, as name + len - 4 would point before the start of a shorter
        // name.
        if (len < 4 || std::strcmp(name + len - 4, ".cfg") != 0) {
            continue;
        }
        char path[255];
        if (std::snprintf(path, sizeof path, "%s/%s", SERVICECFG_BASE_DIR, name) >= static_cast<int>(sizeof path)) {
            // A cut path would name another file; the description is left
            // out, and says so.
            KLOG("Path of [%s/%s] is too long, skipped", SERVICECFG_BASE_DIR, name);
            continue;
        }
        if (servicecfg_validate(path) == 0) {
            if (KLIBCSzListPush(list, path) < 0) {
                rc = -1;
                break;
            }
            continue;
        }
        // A failure here, such as a directory that already exists, does not stop the move; the
        // rename below decides.
        if (::mkdir(SERVICECFG_ERROR_DIR, 0755) != 0) {
            KLOG("Failed to mkdir [%s] errno=%d/%m", SERVICECFG_ERROR_DIR, errno);
        }
        char moved[255];
        if (std::snprintf(moved, sizeof moved, "%s/%s", SERVICECFG_ERROR_DIR, name) >= static_cast<int>(sizeof moved)) {
            KLOG("Failed to move file [%s] to [%s/%s] errno=%d/%s", path, SERVICECFG_ERROR_DIR, name, ENAMETOOLONG,
                 std::strerror(ENAMETOOLONG));
            continue;
        }
        // A file that cannot be moved stays in place and is checked again by the next call.
        if (::rename(path, moved) != 0) {
            KLOG("Failed to move file [%s] to [%s] errno=%d/%m", path, moved, errno);
        }
    }
    KLIBCSzListFree(names);
    return rc;
}
