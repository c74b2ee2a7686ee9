// Stages whose work this build does not carry yet. Each one fails through
// the run's normal failure path with a line that says so, so that no run
// can report a success it did not earn.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <klib/file.h>

#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/hooks/updater_hook.h"
#include "updater/preflight/preflight.h"
#include "updater/updater_stage.h"

#define UPDT_NOT_BUILT(what) KLOG("%s is not available in this build", what)

int CheckPackageSizeFullVolume()
{
    UPDT_NOT_BUILT("the full-volume check");
    return -1;
}

void ResetServiceUpgradeReason()
{
    char build[16] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) > 0 &&
        std::strcmp(build, "7135") == 0) {
        UPDT_NOT_BUILT("removing the upgrade mark of the package services");
    }
}
