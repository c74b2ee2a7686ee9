// The cluster pre-hooks wait for the cluster library; until it is part of
// this build they fail through the hook runner's failure path.
#include "updater/hooks/updater_hook_pre_lib.h"

#include "core/log.hpp"

#define UPDT_NOT_BUILT(what) KLOG("%s is not available in this build", what)

int InstallHAUpdtPreHandler()
{
    UPDT_NOT_BUILT("the cluster pre-hooks");
    return -1;
}

int InstallHAPatchCheckHandler()
{
    return 0;
}

int SaveHARemoteDiskInfo()
{
    return 0;
}

int SyncHAKPTISetting()
{
    return 0;
}
