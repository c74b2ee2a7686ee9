// The upgrade run's mount helpers, which the stages and the checks share:
// they sit below the run, yet their log lines keep naming the run's module,
// so the file carries the run's name.
#include "updater/shared/updater_mount.h"

#include <cstring>

#include <klib/disk.h>
#include <klib/fs.h>

#include "core/log.hpp"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_settings.h"

int UPDTMountRoot(const char* device)
{
    const char* const mkdir[] = {"/bin/mkdir", "-p", UPDT_TMP_ROOT, nullptr};
    int rc = UPDTRunArgv(mkdir);
    if (rc != 0) {
        KLOG("fail to make directory :%s", UPDT_TMP_ROOT);
        return rc;
    }
    FS_INFO* info = nullptr;
    if (FSInfoGet(UPDT_TMP_ROOT, &info) == 1 && std::strcmp(info->device, device) == 0) {
        KLOG("already mounted. dev=%s, path=%s", device, UPDT_TMP_ROOT);
        FSInfoFree(info);
        return 0;
    }
    FSInfoFree(info);
    const char* const mount[] = {"/bin/mount", device, UPDT_TMP_ROOT, nullptr};
    rc = UPDTRunArgv(mount);
    if (rc != 0) {
        KLOG("mount root partition failed. devPath=%s, path=%s", device, UPDT_TMP_ROOT);
    }
    return rc;
}

int UPDTMountSystemPartition()
{
    char device[32] = {};
    if (KLIBCDiskSysDevicePathGet(device, sizeof device) != 0) {
        return -1;
    }
    return UPDTMountRoot(device);
}

int UPDTUmount(const char* path)
{
    const char* const umount[] = {"/bin/umount", gRunSettings.networkInstall ? "-f" : "-R", path, nullptr};
    return UPDTRunArgv(umount);
}
