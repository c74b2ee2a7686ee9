// Boot files on a file system (the eMMC boot partition): recorded, backed
// up on the upgrade volume, installed with a new checksum list, verified,
// and restored when installing or verifying fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <klib/boot.h>
#include <klib/file.h>
#include <klib/fs.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/preflight/preflight.h"
#include "updater/updater.h"
#include "updater/updater_progress.h"

namespace {

constexpr const char* kEmmcDevice = "/dev/sda4";
constexpr const char* kBackupDir = "kestb@ckup";
constexpr const char* kTmpList = "checksum.kest.tmp";
// Written once every boot file copy in the backup directory is complete and
// synced; removed once the run no longer needs them (success, or a restore
// that put them back). While it is there the copies are the files of before
// the interrupted update, and a rerun keeps them.
constexpr const char* kBackupComplete = "backup.complete";

// Where the boot partition is mounted: a directory of the run's private work
// directory, which no other user can reach, replace or redirect.
std::string gBootMount;

std::string backup_dir()
{
    return std::string(gRunSettings.szUpgradeVolume) + "/" + kBackupDir;
}

std::string on_boot(const char* name)
{
    return gBootMount + "/" + name;
}

// A mount point we can trust: a real directory (not a link), owned by root,
// writable by nobody else.
bool safe_mount_point(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Mounts the eMMC boot partition. False (logged) when it is not mounted on a
// safe directory afterwards: the boot files must not be fed from elsewhere.
bool mount_emmc()
{
    char dir[4096];
    if (KLIBCFileWorkPath("bootmnt", dir, sizeof dir) != 0) {
        KLOG("Fail to make directory [%s]", "bootmnt");
        return false;
    }
    gBootMount = dir;
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        KLOG("Fail to make directory [%s]", dir);
        return false;
    }
    if (!safe_mount_point(dir)) {
        KLOG("Fail to mount volume [%s] on [%s]: not a safe mount point", kEmmcDevice, dir);
        return false;
    }
    FS_INFO* info = nullptr;
    bool mounted = false;
    if (FSInfoGet(dir, &info) == 1 && std::strcmp(info->device, kEmmcDevice) == 0) {
        KLOG("root [%s] is already mounted on [%s]", kEmmcDevice, dir);
        mounted = true;
    } else {
        const char* const mount[] = {"/bin/mount", kEmmcDevice, dir, nullptr};
        mounted = UPDTRunArgv(mount) == 0;
        if (!mounted) {
            KLOG("Fail to mount volume [%s] on [%s]", kEmmcDevice, dir);
        }
    }
    FSInfoFree(info);
    return mounted;
}

void umount_emmc()
{
    if (!gBootMount.empty()) {
        UPDTUmount(gBootMount.c_str());
    }
}

// Copies `from` to `to` through a temporary file beside `to`, synced and
// renamed into place: a power cut leaves the old file or the new one, never
// a cut one. 0, or -1 with errno.
int install_copy(const std::string& from, const std::string& to)
{
    klib::UniqueFd in = klib::io::open_fd(from.c_str(), O_RDONLY);
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) {
        return -1;
    }
    klib::AtomicFile out;
    if (out.open(to.c_str()) != klib::AtomicFile::Status::Ok ||
        out.write_from(in.get()) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    return out.commit(&st) == klib::AtomicFile::Status::Ok ? 0 : -1;
}

std::string cp_text(const std::string& from, const std::string& to)
{
    return "/bin/cp -f " + from + " " + to;
}

}  // namespace

int KESTBootInitPatch(PATCH_INFO* rows, int count)
{
    for (int i = 0; i < count; ++i) {
        PATCH_INFO& row = rows[i];
        struct stat st {};
        if (::stat(row.file, &st) != 0) {
            row.fneedupdate = 0;
            if (row.required == 1) {
                KLOG("Lake of %s for upgrade", row.file);
                return -1;
            }
            std::string installed = on_boot(row.file);
            if (::stat(installed.c_str(), &st) != 0) {
                if (errno != ENOENT) {
                    KLOG("Failed to stat file %s", installed.c_str());
                    return -1;
                }
                row.datalen = 0;
            } else {
                row.datalen = static_cast<int64_t>(st.st_blocks) * 512;
            }
            continue;
        }
        row.fneedupdate = 1;
        row.datalen = static_cast<int64_t>(st.st_blocks) * 512;
    }
    return 0;
}

int KESTBootBackupPatch(PATCH_INFO* rows, int count)
{
    std::string dir = backup_dir();
    const char* const mkdir[] = {"/bin/mkdir", "-p", "--", dir.c_str(), nullptr};
    if (UPDTRunArgv(mkdir) != 0) {
        KLOG("fail to create %s.", kBackupDir);
        return -1;
    }
    std::string complete = dir + "/" + kBackupComplete;
    if (::access(complete.c_str(), F_OK) == 0) {
        // An earlier run of this update was cut short after its backup: the
        // boot partition may already hold new files, the backup the old ones.
        KLOG("keeping the boot file backup of an unfinished update in %s", dir.c_str());
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        if (rows[i].fneedupdate != 1) {
            continue;
        }
        std::string from = on_boot(rows[i].part);
        std::string to = dir + "/" + rows[i].part;
        if (install_copy(from, to) != 0 && rows[i].required == 1) {
            KLOG("fail to backup images. %s", cp_text(from, dir).c_str());
            return -1;
        }
    }
    klib::UniqueFd marker = klib::io::open_fd(complete.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!marker || ::fsync(marker.get()) != 0 || klib::io::fsync_dir(dir.c_str()) != 0) {
        KLOG("fail to backup images. %s", complete.c_str());
        return -1;
    }
    return 0;
}

void UPDTEmmcForgetBackup()
{
    std::string dir = backup_dir();
    std::string complete = dir + "/" + kBackupComplete;
    if (::unlink(complete.c_str()) == 0) {
        klib::io::fsync_dir(dir.c_str());
    }
}

int KESTBootInstallPatch(PATCH_INFO* rows, int count, bool small)
{
    UPDTSystemVersion sys{};
    UPDTPatchVersion patch{};
    int code = 0;
    char patchDir[256] = {};
    if (::getcwd(patchDir, sizeof patchDir) == nullptr) {
        return -1;
    }
    if (UPDTGetSystemVersion("/", &sys, &code) != 0) {
        KLOG("Failed to get sys (/) info");
        return code;
    }
    if (UPDTGetPatchVersion(patchDir, &patch, &code) != 0) {
        KLOG("Failed to get patch (%s) info", patchDir);
        return code;
    }
    char tmpList[4096];
    if (KLIBCFileWorkPath(kTmpList, tmpList, sizeof tmpList) != 0) {
        KLOG("Fail to get checksum. [%s]", kTmpList);
        return -1;
    }
    ::unlink(tmpList);
    klib::UniqueFd list;
    if (!small) {
        list = klib::io::open_fd(tmpList, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, 0600);
        if (!list) {
            KLOG("Fail to get checksum. [%s]", tmpList);
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO& row = rows[i];
        if (row.fneedupdate != 1) {
            continue;
        }
        if (!small) {
            const char* const grep[] = {"/bin/grep", "-i", "-e", row.part, "checksum.kest", nullptr};
            if (UPDTRunArgvTo(grep, list.get()) != 0) {
                KLOG("Fail to get checksum. [%s]", UPDTCommandText(grep).c_str());
                return -1;
            }
            KLOG("checksum generated by [%s]", UPDTCommandText(grep).c_str());
        }
        KLOG("file [%s] is being copied to [%s]", row.file, gBootMount.c_str());
        if (install_copy(row.file, on_boot(row.file)) != 0) {
            KLOG("fail to install patch.");
            return -1;
        }
        KLOG("file [%s/%s] process done.", gBootMount.c_str(), row.file);
    }
    if (!small) {
        std::string dest = on_boot("checksum.kest");
        if (list.close() != 0 || install_copy(tmpList, dest) != 0) {
            KLOG("Cmd [%s] fail, ret = %d [%m]", cp_text(tmpList, dest).c_str(), -1);
            return -1;
        }
        KLOG("checksum file updated by [%s]", cp_text(tmpList, dest).c_str());
    }
    const char* const sync[] = {"/bin/sync", nullptr};
    int rc = UPDTRunArgv(sync);
    if (rc != 0) {
        KLOG("Cmd [%s] fail, ret = %d", "/bin/sync", rc);
        return -1;
    }
    return 0;
}

int KESTBootRestorePatch(PATCH_INFO* rows, int count)
{
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const PATCH_INFO& row = rows[i];
        if (row.fneedupdate != 1) {
            KLOG("Skip restoring [%s]", row.part);
            continue;
        }
        KLOG("Restoring [%s]", row.part);
        std::string backup = backup_dir() + "/" + row.part;
        std::string target = on_boot(row.part);
        int rc = 0;
        if (::access(backup.c_str(), F_OK) == 0) {
            rc = install_copy(backup, target);
            KLOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), rc);
        } else {
            rc = ::unlink(target.c_str());
            KLOG("Removing file [%s], result[%d]", target.c_str(), rc);
        }
        if (rc != 0) {
            KLOG("Restore [%s] fail, remove it from kestboot", row.part);
            result = -1;
        }
    }
    return result;
}

UPDTMediumResult UPDTEmmcUpdate(const char* /*patchDir*/)
{
    const bool group = gRunSettings.groupUpdate;
    auto end = [](int code) {
        umount_emmc();
        return UPDTMediumResult{code, false};
    };
    auto restore = [group]() {
        if (!group && KESTBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount) == 0) {
            UPDTEmmcForgetBackup();
        }
    };
    if (!mount_emmc()) {
        return end(UPDT_ERR_PATCH_INFO);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 10);
    if (KESTBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        KLOG("Fail to initialize patch info");
        return end(UPDT_ERR_PATCH_INFO);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 20);
    if (!group && KESTBootBackupPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        KLOG("failed to backup images");
        return end(UPDT_ERR_BACKUP_IMAGES);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 30);
    if (KESTBootInstallPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, gRunSettings.smallUpdate) != 0) {
        KLOG("failed to install images");
        restore();
        return end(UPDT_ERR_INSTALL_IMAGES);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 40);
    if (KESTBootVerifyPatch(gBootMount.c_str()) != 0) {
        KLOG("failed to verify images");
        restore();
        return end(UPDT_ERR_VERIFY);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 50);
    umount_emmc();
    return {0, false};
}

int UPDTEmmcRestore()
{
    if (!mount_emmc()) {
        umount_emmc();
        return -1;
    }
    int rc = KESTBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
    umount_emmc();
    if (rc == 0) {
        UPDTEmmcForgetBackup();
    }
    return rc;
}
