/*
 * Builds the path of one service's file in one of three directories, and refuses types, names and
 * lengths that do not fit.
 */
#include <klib/service.h>

#include <cstdio>
#include <cstring>

#include "servicecfg/servicecfg_internal.hpp"

int servicecfg_config_path_get(int type, const char* service, char* buf, int size)
{
    SERVICECFG_CHECK_ARG(nullptr != service, -1);
    SERVICECFG_CHECK_ARG(nullptr != buf, -1);
    SERVICECFG_CHECK_ARG(0 < size, -1);
    static constexpr const char* kFormats[] = {"/usr/kest/etc/kestservice.d/%s.cfg",
                                               "/usr/kest/etc/kestservice.override/%s.cfg",
                                               "/run/kestservice/service/%s.cfg"};
    if (type < 0 || type > 2) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // A name with a directory part would leave the service directories.
    if (service[0] == '\0' || std::strchr(service, '/') != nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Formatting goes to a local buffer first, so the caller's buffer is untouched on failure.
    char path[4096];
    int n = std::snprintf(path, sizeof path, kFormats[type], service);
    // n leaves out the terminator: "abc" in the first format gives n = 35, which needs a size of
    // at least 36.
    if (n < 0 || n >= size || n >= static_cast<int>(sizeof path)) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    std::memcpy(buf, path, static_cast<size_t>(n) + 1);
    return 0;
}
