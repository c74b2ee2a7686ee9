// The gate of the upgrade run: the patch's and the installed system's
// version records, the upgrade path and the model.
#include <unistd.h>

#include "core/log.hpp"
#include "updater/preflight/preflight.h"
#include "updater/updater.h"

int CheckPackageSize(bool networkInstall, UPDTPatchVersion* rec)
{
    int code = 0;
    char patchDir[256];
    if (::getcwd(patchDir, sizeof patchDir) == nullptr) {
        KLOG("fail to get current directory");
        return UPDT_ERR_PATCH_VERSION;
    }
    if (UPDTGetPatchVersion(patchDir, rec, &code) != 0) {
        return code;
    }
    KLOG("the system partition space check is not available in this build; not checked");
    UPDTSystemVersion sys{};
    if (UPDTGetSystemVersion("/", &sys, &code) != 0 ||
        UPDTCheckUpgradePath(&sys, rec, networkInstall, false, &code) != 0) {
        return code;
    }
    if (!UPDTSameModel(sys.unique, rec->unique)) {
        return UPDT_ERR_MODEL;
    }
    KLOG("the volume space check is not available in this build; not checked");
    return 0;
}
