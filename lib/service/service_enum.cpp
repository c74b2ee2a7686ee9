/*
 * Turns the file paths found by servicecfg_enum into service names, by dropping the directory and
 * the last four characters, and appends them to the caller's list.
 */
#include <klib/service.h>

#include <cstdio>
#include <cstring>

#include "servicecfg/servicecfg_internal.hpp"

int service_enum(KLIBCSzList** list)
{
    SERVICECFG_CHECK_ARG(nullptr != list && nullptr != *list, -1);
    KLIBCSzList* paths = KLIBCSzListAlloc(512);
    if (paths == nullptr) {
        return -1;
    }
    if (servicecfg_enum(&paths) != 0) {
        KLIBCSzListFree(paths);
        return -1;
    }
    int rc = 0;
    for (int i = 0; i < paths->count; ++i) {
        const char* path = KLIBCSzListGet(paths, i);
        const char* slash = std::strrchr(path, '/');
        char name[255];
        std::snprintf(name, sizeof name, "%s", slash != nullptr ? slash + 1 : path);
        size_t len = std::strlen(name);
        // "/x/foo.cfg" becomes "foo.cfg", length 7, and is cut at 3 to "foo"; a name under four
        // characters becomes empty.
        name[len >= 4 ? len - 4 : 0] = '\0';
        if (KLIBCSzListPush(list, name) < 0) {
            rc = -1;
            break;
        }
    }
    KLIBCSzListFree(paths);
    return rc;
}
