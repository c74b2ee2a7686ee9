// The boot image tables and the map of MTD partition names to their
// devices: what the boot stage fills and every medium update reads, kept
// apart from the stage so that the updates below it need not call back up.
#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <klib/mtd.h>

#include "core/log.hpp"
#include "updater/boot/boot.h"

// Holds the shared image tables and resolves partition names to /dev/mtdN paths. UPDTUpdateMtdMap
// fills gMtdDeviceMap, UPDTPublishMtdMap copies it to the private table that SzUPDTGetDeviceByName
// searches, and UPDTFreeMtdMap empties both. Lookups therefore find nothing before publishing, and
// the map has to be freed before it is filled again.
PATCH_INFO gPatchInfo[5];
int gPatchInfoCount = 0;
PATCH_INFO gEmmcPatchInfo[3];
int gEmmcPatchInfoCount = 0;
// The loops that fill and free this table stop at the first null name or at UPDT_MAP_CAPACITY,
// whichever comes first.
MTD_DEVICE_MAP gMtdDeviceMap[UPDT_MAP_CAPACITY] = {
    {"RedBoot", nullptr}, {"zImage", nullptr}, {"rd.gz", nullptr}, {"vendor", nullptr}, {"FIS directory", nullptr},
};
char gszDevMtdPartition[16];
// Zero means not yet known, and UPDTPlanRows refuses to plan with it.
uint32_t gEraseBlockSize = 0;

namespace {

// The map as the name lookups see it once every name was mapped.
MTD_DEVICE_MAP gMtdLookup[UPDT_MAP_CAPACITY];

}  // namespace

void UPDTPublishMtdMap()
{
    for (int i = 0; i < UPDT_MAP_CAPACITY; ++i) {
        // Copies the pointers, not the strings: gMtdDeviceMap keeps ownership of the paths.
        gMtdLookup[i] = gMtdDeviceMap[i];
    }
}

void UPDTFreeMtdMap()
{
    for (int i = 0; i < UPDT_MAP_CAPACITY && gMtdDeviceMap[i].name != nullptr; ++i) {
        // Freeing null does nothing, so a half-filled map or a second call is fine. The names stay
        // for a later mapping.
        std::free(gMtdDeviceMap[i].device);
        gMtdDeviceMap[i].device = nullptr;
    }
    for (MTD_DEVICE_MAP& m : gMtdLookup) {
        // These entries share the strings just freed, so they are cleared to leave no dangling
        // paths for the lookup.
        m = MTD_DEVICE_MAP{};
    }
}

// Stops at the first failure and keeps the paths already stored; UPDTFreeMtdMap releases them.
int UPDTUpdateMtdMap()
{
    for (int i = 0; i < UPDT_MAP_CAPACITY && gMtdDeviceMap[i].name != nullptr; ++i) {
        MTD_DEVICE_MAP& m = gMtdDeviceMap[i];
        int n = KESTMTDFindPartByName(m.name);
        if (n < 0) {
            KLOG_FN("find mtd partition [%s] by name fail", m.name);
            return -1;
        }
        char path[32];
        std::snprintf(path, sizeof path, "/dev/mtd%d", n);
        // Overwriting a path that is still set would leak it.
        if (m.device != nullptr) {
            KLOG_FN("mtd [%s] index should be NULL", m.name);
            return -1;
        }
        m.device = ::strdup(path);
        if (m.device == nullptr) {
            KLOG_FN("malloc %zu for mtd [%s] index fail", std::strlen(path) + 1, m.name);
            return -1;
        }
    }
    return 0;
}

int UPDTUpdateMtdPartition()
{
    int n = KESTMTDFindPartByName("FIS directory");
    if (n < 0) {
        KLOG_FN("find mtd partition [%s] by name fail", "FIS directory");
        return -1;
    }
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "/dev/mtd%d", n);
    return 0;
}

const char* SzUPDTGetDeviceByName(const char* name)
{
    if (name == nullptr) {
        ::syslog(LOG_ERR, "%s(%d): parameter error", "SzUPDTGetDeviceByName", __LINE__);
        return nullptr;
    }
    for (int i = 0; i < UPDT_MAP_CAPACITY && gMtdLookup[i].name != nullptr; ++i) {
        if (::strcasecmp(gMtdLookup[i].name, name) == 0) {
            // The caller borrows this string, which is valid until UPDTFreeMtdMap.
            return gMtdLookup[i].device;
        }
    }
    ::syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", "SzUPDTGetDeviceByName", __LINE__, name);
    return nullptr;
}

int GetIdxByName(const char* name, const KestFisEntry* entries, int count)
{
    if (name == nullptr || entries == nullptr) {
        ::syslog(LOG_ERR, "%s(%d): parameter error", "GetIdxByName", __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The zeroed 17th byte ends a name that fills a 16-byte field.
        char entryName[17] = {};
        std::memcpy(entryName, entries[i].name, sizeof entries[i].name);
        if (::strcasecmp(entryName, name) == 0) {
            return i;
        }
    }
    ::syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", "GetIdxByName", __LINE__, name);
    return -1;
}

// "RedBoot" is not in this list, so the planner excludes it as a donor with its own test. A null
// name counts as not fixed.
int UPDTIsFixedPartition(const char* name)
{
    return name != nullptr && (::strcasecmp(name, "vendor") == 0 || ::strcasecmp(name, "RedBoot Config") == 0 ||
                               ::strcasecmp(name, "FIS directory") == 0)
               ? 1
               : 0;
}
