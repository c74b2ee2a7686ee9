// The failure path's clean-up of the package services: a failed upgrade
// takes its mark "kos-upgrade" out of their run-time `custom` lists again.
#include "updater/shared/updater_service.h"

#include <cstring>

#include <klib/file.h>
#include <klib/list.h>
#include <klib/service.h>

#include "core/log.hpp"

namespace {

// The build whose upgrade marks the package services.
constexpr const char* kMarkingBuild = "7135";
constexpr const char* kUpgradeMark = "kos-upgrade";

// Owns both lists, so every early return below releases them. The library calls get the address of
// these pointers, and the destructor frees whatever they hold at the end.
struct Lists {
    KLIBCSzList* services = nullptr;
    KLIBCSzList* custom = nullptr;
    ~Lists()
    {
        KLIBCSzListFree(services);
        KLIBCSzListFree(custom);
    }
};

}  // namespace

// Reports nothing to the caller: each failure is only logged.
void ResetServiceUpgradeReason()
{
    char build[16] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) <= 0) {
        KLOG("Failed to get build number " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return;
    }
    // The whole text must match: "71350" or "7136" ends here with no service touched.
    if (std::strcmp(build, kMarkingBuild) != 0) {
        KLOG("No need to reset reason for v.%s ", build);
        return;
    }
    KLOG("Start reset reason for v.%s ", build);
    Lists lists;
    lists.services = KLIBCSzListAlloc(1024);
    lists.custom = KLIBCSzListAlloc(1024);
    if (lists.services == nullptr || lists.custom == nullptr) {
        KLOG("Failed to alloc list " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return;
    }
    if (service_enum(&lists.services) != 0) {
        KLOG("Failed to enum service " KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return;
    }
    for (int i = 0; i < lists.services->count; ++i) {
        const char* name = KLIBCSzListGet(lists.services, i);
        // Only a result of exactly 1 counts as a package; any other value skips the service.
        if (service_is_package(name) != 1) {
            continue;
        }
        // One list serves all services, so it is emptied first: entries left from the previous
        // service could otherwise be written into this one's configuration.
        KLIBCSzListReset(lists.custom);
        if (servicecfg_config_info_get(name, SERVICECFG_CUSTOM, &lists.custom) != 0) {
            KLOG("Failed to get info of %s " KLIB_ERR_FMT, name, KLIB_ERR_ARGS);
            continue;
        }
        int at = KLIBCSzListFind(lists.custom, kUpgradeMark);
        if (at < 0) {
            continue;
        }
        // The shortened list is written back only if the removal succeeded. A failure here leaves
        // the loop running for the remaining services.
        if (KLIBCSzListRemove(lists.custom, at) == nullptr ||
            servicecfg_config_info_set(name, SERVICECFG_CUSTOM, lists.custom) != 0) {
            KLOG("Failed to reset %s " KLIB_ERR_FMT, name, KLIB_ERR_ARGS);
        }
    }
}
