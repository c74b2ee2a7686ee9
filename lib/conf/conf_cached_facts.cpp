// Facts that cannot change while the process runs are read once.
#include <klib/conf.h>
#include <klib/file.h>

#include <cstring>

namespace {

// A cache below 0 means not read yet; the 0 that a failed read gives is kept like a real answer.
int cached(int& cache, const char* key)
{
    if (cache < 0) {
        cache = KLIBCConfKeyIsYes(key);
    }
    return cache;
}

int gUsbStation = -1;
int gSupportRaid = -1;
int gAliKos = -1;

}  // namespace

int KLIBCConfIsUsbStation()
{
    return cached(gUsbStation, "usbstation");
}

int KLIBCConfSupportRaid()
{
    return cached(gSupportRaid, "supportraid");
}

int KLIBCConfIsAliKos()
{
    if (gAliKos < 0) {
        char value[16] = {};
        // Unlike in KLIBCConfKeyIsYes, letter case counts here: "yes" gives 1, "YES" or a missing
        // key gives 0.
        gAliKos = KLIBCFileGetKeyValue(KLIB_CONF_DEFAULTS, "ali_kos", value, sizeof value, 0) > 0 &&
                          std::strcmp(value, "yes") == 0
                      ? 1
                      : 0;
    }
    return gAliKos;
}
