/*
 * Compares a key's value in a file with an expected text, ignoring case, and returns the caller's
 * default when the lookup finds no value.
 */
#include <klib/file.h>

#include <strings.h>

#include "core/log.hpp"

int KLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int def)
{
    if (path == nullptr || key == nullptr || expected == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return 0;
    }
    char value[512] = {};
    // A value over 511 characters does not fit with its terminator, so the lookup fails and the
    // answer is 0, not def.
    int rc = KLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
    if (rc < 0) {
        KLOG_PRI(LOG_DEBUG, "KLIBCFileGetKeyValue(%s) failed " KLIB_ERR_FMT, key, KLIB_ERR_ARGS);
        return 0;
    }
    if (rc == 0) {
        return def;
    }
    return ::strcasecmp(value, expected) == 0 ? 1 : 0;
}
