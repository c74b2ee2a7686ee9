/*
 * Returns 1 when a key of the defaults file reads "yes" in any letter case, else 0.
 */
#include <klib/conf.h>
#include <klib/file.h>

#include <strings.h>

int KLIBCConfKeyIsYes(const char* key)
{
    char value[5] = {};
    if (KLIBCFileGetKeyValue(KLIB_CONF_DEFAULTS, key, value, sizeof value, 0) <= 0) {
        return 0;
    }
    return ::strcasecmp(value, "yes") == 0 ? 1 : 0;
}
