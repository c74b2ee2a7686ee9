// The upgrade run: the ordered walk from the patch directory to the final
// report, with the rollback when a late stage fails and the clean-up on
// every way out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <klib/conf.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/preflight/preflight.h"
#include "updater/updater.h"
#include "updater/updater_progress.h"
#include "updater/updater_stage.h"

namespace {

struct Run {
    int result = 0;
    char stage = UPDT_STAGE_PREPARE;
    char patchDir[256] = {};
    klib::UniqueFd startDir;
};

// F2: the failure report.
int report_failure(Run& run)
{
    ResetServiceUpgradeReason();
    char text[128];
    std::snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", run.result);
    KLOG("%s", text);
    UPDTUpdateLog(text);
    UPDTSetProgress(run.stage, -run.result);
    return run.result;
}

// F1: release, return to the starting directory, report.
int finish(Run& run)
{
    if (UPDTBootRelease() != 0 && errno != ENOSYS) {
        KLOG("fail to malloc mtd driver buffer, error = %d, %s", errno, std::strerror(errno));
        UPDTSetMessage("Please reboot the system and upgrade immediately.");
        run.result = UPDT_ERR_MTD_BUFFER;
    }
    if (::fchdir(run.startDir.get()) != 0) {
        run.startDir.reset();
        run.result = UPDT_ERR_RETURN_CWD;
        return report_failure(run);
    }
    run.startDir.reset();
    if (run.result == 0) {
        UPDTSetProgress(run.stage, 0);
        return 0;
    }
    return report_failure(run);
}

void remove_flash_backup(const Run& run)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", run.patchDir, "b@ckup");
    char cmd[4200];
    std::snprintf(cmd, sizeof cmd, "/bin/rm -rf '%s'", path);
    int rc = UPDTShell(cmd);
    if (rc != 0) {
        KLOG("fail to remove %s [%d]", path, rc);
    }
}

int rollback(Run& run)
{
    UPDTBootRollBack();
    remove_flash_backup(run);
    return finish(run);
}

bool enter_patch_dir(Run& run, const char* argv0)
{
    UPDTCopyText(run.patchDir, sizeof run.patchDir, argv0);
    char* slash = std::strrchr(run.patchDir, '/');
    if (slash != nullptr) {
        *slash = '\0';
        if (run.patchDir[0] == '\0') {
            UPDTCopyText(run.patchDir, sizeof run.patchDir, "/");
        }
    } else {
        std::snprintf(run.patchDir, sizeof run.patchDir, "%s/upd@te", gRunSettings.szUpgradeVolume);
    }
    if (::chdir(run.patchDir) != 0) {
        KLOG("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
        return false;
    }
    if (::getcwd(run.patchDir, sizeof run.patchDir) == nullptr) {
        KLOG("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int UPDTRunUpgrade(const char* argv0)
{
    Run run;
    const UPDTRunSettings& s = gRunSettings;

    run.startDir = klib::io::open_fd(".", O_RDONLY | O_DIRECTORY);
    if (!run.startDir) {
        KLOG("fail to open current directory. errno=%d, %s", errno, std::strerror(errno));
        run.result = UPDT_ERR_OPEN_CWD;
        return report_failure(run);
    }
    if (!enter_patch_dir(run, argv0)) {
        run.result = UPDT_ERR_CHDIR;
        return finish(run);
    }

    UPDTPatchVersion patch{};
    if (s.smallUpdate) {
        KLOG("the small update model check is not available in this build");
        KLOG("fail to analyze smallupdate Unique");
        run.result = UPDT_ERR_SMALL_UNIQUE;
        return finish(run);
    }
    if (!s.groupUpdate) {
        int r = CheckPackageSize(s.networkInstall, &patch);
        if (r != 0) {
            KLOG("fail to analyze, error = %d, %s", r, std::strerror(errno));
            run.result = r;
            return finish(run);
        }
    }

    char manutil[256];
    std::snprintf(manutil, sizeof manutil, "%s/%s", run.patchDir, "updater_manutil");
    if (::access(manutil, F_OK) == 0) {
        KLOG("%s exist, execute %s", "updater_manutil", "updater_manutil");
        KLOG("%s is not run: program execution is not available in this build", manutil);
    }

    switch (UPDTBootUpdate(run.patchDir, &run.stage, &run.result)) {
    case UPDTBootOutcome::Finished:
        break;
    case UPDTBootOutcome::Failed:
        return finish(run);
    case UPDTBootOutcome::FailedCwd:
        return report_failure(run);
    case UPDTBootOutcome::Rollback:
        return rollback(run);
    }

    run.stage = UPDT_STAGE_STAGING;
    UPDTSetProgress(run.stage, 0);
    if (s.groupUpdate) {
        if (s.smallUpdate) {
            (void)UPDTCopySasTool(run.patchDir);
        }
    } else if (s.forceRecoverBackup || !s.smallUpdate) {
        if (KLIBCConfIsUsbStation() == 0 && UPDTBackupRecoverPatch(run.patchDir) != 0 &&
            KLIBCConfSupportDualHead() == 1) {
            KLOG("Failed to backup image");
            run.result = UPDT_ERR_RECOVER_BACKUP;
            return rollback(run);
        }
        if (!s.smallUpdate) {
            if (UPDTStageArchive(run.patchDir, &patch) != 0) {
                KLOG("Fail to move/extract hda1 and packages!!");
                run.result = UPDT_ERR_STAGE_ARCHIVE;
                return rollback(run);
            }
            UPDTSetProgress(run.stage, 70);
            (void)UPDTStageExtras(run.patchDir);
        } else {
            (void)UPDTCopySasTool(run.patchDir);
        }
    } else {
        (void)UPDTCopySasTool(run.patchDir);
    }
    UPDTSetProgress(run.stage, 100);
    KLOG("==== Finish updater post-action ====");
    UPDTDumpPgsql();

    run.stage = s.finishWithS ? UPDT_STAGE_DONE_S : UPDT_STAGE_DONE;
    UPDTSetProgress(run.stage, 0);
    KLOG("Congratulations!! The update has been completed!! Do configupdate when next bootup.");
    UPDTUpdateLog("Congratulations!! The update has been completed!! Do configupdate when next bootup.");
    remove_flash_backup(run);
    return finish(run);
}

int UPDTMountRoot(const char* device)
{
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_TMP_ROOT);
    int rc = UPDTShell(cmd);
    if (rc != 0) {
        KLOG("fail to make directory :%s", UPDT_TMP_ROOT);
        return rc;
    }
    std::snprintf(cmd, sizeof cmd, "/bin/mount '%s' %s", device, UPDT_TMP_ROOT);
    rc = UPDTShell(cmd);
    if (rc != 0) {
        KLOG("mount root partition failed. devPath=%s, path=%s", device, UPDT_TMP_ROOT);
    }
    return rc;
}

int UPDTUmount(const char* path)
{
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, gRunSettings.networkInstall ? "/bin/umount -f '%s'" : "/bin/umount -R '%s'",
                  path);
    return UPDTShell(cmd);
}
