// The boot image stage: which medium the appliance boots from, mapping the
// MTD partitions, the MTD driver buffer, the boot loader script, the order
// of the medium updates, the rollback and the release.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <klib/boot.h>
#include <klib/conf.h>
#include <klib/mtd.h>

#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_payload.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"
#include "updater/staging/updater_stage.h"

namespace {

constexpr PATCH_INFO gDiskBootImageSet[3] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
};

constexpr PATCH_INFO gMtdImageSet[5] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1}, {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},          {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"FIS directory", "FIS directory", 0, 0, 0, 0, 0, 0, 1},
};

void use_disk_image_set()
{
    std::memcpy(gEmmcPatchInfo, gDiskBootImageSet, sizeof gDiskBootImageSet);
    gEmmcPatchInfoCount = 3;
}

// The MTD rows go with the map they are written through: the name lookups
// see the map only from here on.
void use_mtd_image_set()
{
    std::memcpy(gPatchInfo, gMtdImageSet, sizeof gMtdImageSet);
    gPatchInfoCount = 5;
    UPDTPublishMtdMap();
}

// The user must not restart before the boot medium is whole again: running
// the update again completes it or restores it from the kept backup.
constexpr const char* kNeedsRecovery =
    "The boot images could not be restored. Do not restart the system; run the update again to repair them.";
// The boot medium is as before; only what the update staged on the volume
// is not all put back yet.
constexpr const char* kStagedNotRestored =
    "The files of the update on the volume could not all be put back. The system can be restarted safely; make "
    "room on the volume and run the update again to clear them.";
// The boot medium is as before, but what the next boot would install is
// still on the volume.
constexpr const char* kStagedSystemLeft =
    "The files of the update on the volume could not all be removed. Do not restart the system; make room on the "
    "volume and run the update again.";
bool gEmmc = false;
// The MTD driver buffer was reserved by this run.
bool gBufferReserved = false;

// The kernel's MTD driver buffer: 1 reserves, 0 gives it back.
long mtd_buffer(int reserve)
{
    return ::syscall(KEST_SYS_MTD_BUFFER, static_cast<long>(reserve));
}

bool run_bootloader_script(const char* patchDir)
{
    char script[4096];
    std::snprintf(script, sizeof script, "%s/%s", patchDir, "uboot_do_upd.sh");
    if (::access(script, F_OK) != 0) {
        KLOG("%s(%d): Skip bootloader update, no %s exists", "KESTRedBootUpdCheckAndApply", __LINE__,
             "uboot_do_upd.sh");
        return true;
    }
    const char* const withGroup[] = {"/bin/sh", script, "-g", nullptr};
    const char* const plain[] = {"/bin/sh", script, nullptr};
    const char* const* argv = gRunSettings.groupUpdate ? withGroup : plain;
    // Only a shell that could not run counts; the script's own status does not.
    int rc = UPDTRunArgv(argv);
    if (rc == -1 || rc == 127) {
        KLOG("%s(%d):Execute %s Error", "KESTRedBootUpdCheckAndApply", __LINE__, UPDTCommandText(argv).c_str());
        return false;
    }
    return true;
}

}  // namespace

UPDTBootOutcome UPDTBootUpdate(const char* patchDir, char* stage, int* result)
{
    auto fail = [&](char letter, int code) {
        *stage = letter;
        *result = code;
        return UPDTBootOutcome::Failed;
    };
    char marker[4096];
    int n = std::snprintf(marker, sizeof marker, "%s/%s", patchDir, "noflashupdate");
    if (n < 0 || static_cast<size_t>(n) >= sizeof marker) {
        // A cut path would test some other name and flash a patch that
        // asked not to be flashed.
        KLOG("path too long: %s/%s", patchDir, "noflashupdate");
        return fail(UPDT_STAGE_PREPARE, UPDT_ERR_CHDIR);
    }
    if (::access(marker, F_OK) == 0) {
        KLOG("==== Skip flash update ====");
        return UPDTBootOutcome::Finished;
    }
    KLOG("==== Start flash update ====");
    gEmmc = false;
    if (KESTBootPartitionsExist() != 0) {
        // Never on this platform: its boot images are not on disk boot partitions.
        KLOG("The KestBoot partitions exist.");
        KLOG("the disk boot partition update is not available on this platform");
        return fail(UPDT_STAGE_BOOT, UPDT_ERR_PATCH_INFO);
    }
    if (KLIBCConfKeyIsYes("support_emmc_boot") == 1) {
        use_disk_image_set();
        gEmmc = true;
        KLOG("The Emmc exist.");
    }
    if (UPDTUpdateMtdMap() != 0) {
        KLOG("fail to map all device partition");
        UPDTFreeMtdMap();
        // Nothing was changed, but nothing was updated either: the run must
        // not end as if it had succeeded.
        return fail(UPDT_STAGE_PREPARE, UPDT_ERR_PARTITION_INFO);
    }
    if (UPDTUpdateMtdPartition() != 0) {
        KLOG("fail to get fis device partition.");
        return fail(UPDT_STAGE_PREPARE, UPDT_ERR_PARTITION_INFO);
    }
    use_mtd_image_set();
    KLOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);

    if (::chdir(patchDir) != 0) {
        KLOG("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
        return fail(UPDT_STAGE_PREPARE, UPDT_ERR_CHDIR);
    }
    UPDTSetProgress(UPDT_STAGE_PREPARE, 10);
    if (mtd_buffer(1) != 0 && errno != ENOSYS) {
        KLOG("fail to malloc mtd driver buffer, error = %d, %s", errno, std::strerror(errno));
        UPDTSetMessage("Please reboot the system and upgrade immediately.");
        return fail(UPDT_STAGE_PREPARE, UPDT_ERR_MTD_BUFFER);
    }
    gBufferReserved = true;
    UPDTSetProgress(UPDT_STAGE_BOOT, 0);
    if (UPDTCheckBootImages(patchDir) != 0) {
        return fail(UPDT_STAGE_BOOT, UPDT_ERR_PATCH_INFO);
    }
    if (!run_bootloader_script(patchDir)) {
        KLOG("fail to check if the uboot update is needed");
        return fail(UPDT_STAGE_BOOT, UPDT_ERR_PATCH_INFO);
    }

    if (gEmmc) {
        UPDTMediumResult emmc = UPDTEmmcUpdate(patchDir);
        if (emmc.code != 0) {
            *stage = UPDT_STAGE_BOOT;
            *result = emmc.code;
            return UPDTBootOutcome::Failed;
        }
    }
    UPDTMediumResult mtd = UPDTMtdUpdate(patchDir, gEmmc);
    if (mtd.code != 0) {
        *stage = UPDT_STAGE_BOOT;
        *result = mtd.code;
        // Boot files already replaced are put back with the flash by the
        // run's rollback: they must not be newer than the flash.
        return mtd.rollback ? UPDTBootOutcome::Rollback : UPDTBootOutcome::Failed;
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 100);
    KLOG("==== Finish flash update ====");
    return UPDTBootOutcome::Finished;
}

int UPDTBootMapFlash()
{
    if (gPatchInfoCount == 5) {
        return 0;
    }
    if (UPDTUpdateMtdMap() != 0 || UPDTUpdateMtdPartition() != 0) {
        KLOG("fail to map all device partition");
        UPDTFreeMtdMap();
        return -1;
    }
    use_mtd_image_set();
    if (!gBufferReserved && mtd_buffer(1) != 0 && errno != ENOSYS) {
        KLOG("fail to malloc mtd driver buffer, error = %d, %s", errno, std::strerror(errno));
        return -1;
    }
    gBufferReserved = true;
    return 0;
}

int UPDTBootRollBack()
{
    // What was changed, this run's and an unfinished earlier run's, is in
    // the run's record; without a record nothing was changed.
    if (gRunSettings.groupUpdate || !UPDTRecordActive()) {
        return 0;
    }
    // A record whose last good copy does not check is kept as it is: a
    // restore from it could only make things worse.
    if (UPDTRecordDamaged()) {
        return -1;
    }
    bool restored = true;
    bool emmc = UPDTEmmcInstallBegun();
    if (emmc && gEmmcPatchInfoCount == 0) {
        use_disk_image_set();
    }
    // The flash is mapped here, above the MTD rollback, when this run did not
    // get to it.
    bool mapped = !UPDTMtdRestoreNeedsMap() || UPDTBootMapFlash() == 0;
    // Every copy the undo would restore from is checked before anything is
    // changed: a record the run cannot act on stays byte for byte.
    if ((emmc && UPDTEmmcBackupChecks() != 0) || (mapped && UPDTMtdRestorePrepare(UPDTRecordPatchDir().c_str()) != 0)) {
        KLOG("UPDTRollBack() fail");
        return -1;
    }
    // The undo rewrites its journals as it goes: the room kept for it is
    // given back now, on a volume that may be full.
    UPDTRecordFreeRoom();
    if (emmc) {
        restored = UPDTEmmcRestore() == 0;
    }
    if (!mapped || UPDTMtdRestoreRecorded(UPDTRecordPatchDir().c_str()) != 0) {
        KLOG("UPDTRollBack() fail");
        restored = false;
    }
    bool unstaged = UPDTCleanStaged() == 0;
    if (UPDTRecordDamaged()) {
        return -1;
    }
    if (!restored || !unstaged) {
        KLOG("the %s not fully restored; the record in %s is kept for the next run",
             restored ? "staged files were" : "boot medium was", UPDTRecordDir().c_str());
        UPDTSetMessage(!restored ? kNeedsRecovery : UPDTStagedSystemLeft() ? kStagedSystemLeft : kStagedNotRestored);
        return -1;
    }
    return 0;
}

int UPDTBootRelease()
{
    int rc = 0;
    gBufferReserved = false;
    if (mtd_buffer(0) != 0) {
        int err = errno;
        KLOG("fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
        if (err != ENOSYS) {
            UPDTSetMessage("Please reboot the system and upgrade immediately.");
            rc = -1;
        }
    }
    UPDTFreeMtdMap();
    UPDTFreeFisTable();
    // The image rows go with the map: a later stage maps the flash afresh.
    gPatchInfoCount = 0;
    return rc;
}
