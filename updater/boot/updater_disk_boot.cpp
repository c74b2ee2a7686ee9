// Boot files on a file system (the eMMC boot partition): recorded, backed
// up on the upgrade volume, installed with a new checksum list, verified,
// and restored when installing or verifying fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include <klib/boot.h>
#include <klib/cksum.h>
#include <klib/file.h>
#include <klib/fs.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_mount.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"

namespace {

constexpr const char* kEmmcDevice = "/dev/sda4";
constexpr const char* kTmpList = "checksum.kest.tmp";
// In the run's record: the boot file backup beside it is complete, with
// one line per boot file name it covers ("<name> saved <length> <crc>
// <mode>", or "<name> absent" for a name the partition did not hold).
// While the record is open these are the files of before the first run,
// and a rerun keeps them.
constexpr const char* kBackupRecord = "emmc";
// In the run's record: installing has begun, the boot partition may hold
// new files.
constexpr const char* kInstallBegun = "emmc-installing";

// Where the boot partition is mounted: a directory of the run's private work
// directory, which no other user can reach, replace or redirect.
std::string gBootMount;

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

namespace {

// Every name an update of `rows` writes on the boot partition, or that the
// restore puts back: the rows' boot files, the images under the names they
// are installed as, and the checksum list.
std::vector<std::string> boot_names(const PATCH_INFO* rows, int count)
{
    std::vector<std::string> names;
    auto add = [&names](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) {
            names.push_back(n);
        }
    };
    for (int i = 0; i < count; ++i) {
        if (rows[i].fneedupdate == 1) {
            add(rows[i].part);
            add(rows[i].file);
        }
    }
    add(KLIB_CKSUM_LIST);
    return names;
}

bool required_name(const PATCH_INFO* rows, int count, const std::string& name)
{
    for (int i = 0; i < count; ++i) {
        if (rows[i].fneedupdate == 1 && rows[i].required != 1 && name == rows[i].part) {
            return false;
        }
    }
    return true;
}

// The boot file names the update writes, and so the names whose temporary
// copies a cut writer can leave behind.
#define BOOT_FILE_NAMES "zImage", "rd.gz", "rd.bin", "vendor", KLIB_CKSUM_LIST

// Removes what an interrupted copy left among the boot files.
void remove_stale_copies(const std::string& dir)
{
    klib::AtomicFile::remove_stale(dir, {BOOT_FILE_NAMES});
}

struct BackedUp {
    std::string name;
    bool saved = false;  // false: the partition did not hold it
    int64_t bytes = 0;
    uint32_t crc = 0;
    mode_t mode = 0644;
};

// The backup record's lines; false when one of them cannot be read.
bool backup_record(std::vector<BackedUp>& out)
{
    out.clear();
    std::optional<std::vector<std::string>> lines = UPDTRecordLines(kBackupRecord);
    if (!lines) {
        return false;
    }
    for (const std::string& line : *lines) {
        BackedUp b;
        char name[256] = {};
        char state[16] = {};
        long long bytes = 0;
        unsigned crc = 0;
        unsigned mode = 0;
        int fields = std::sscanf(line.c_str(), "%255s %15s %lld %8x %o", name, state, &bytes, &crc, &mode);
        b.name = name;
        if (fields == 2 && std::strcmp(state, "absent") == 0) {
            out.push_back(b);
            continue;
        }
        if (fields != 5 || std::strcmp(state, "saved") != 0 || b.name.find('/') != std::string::npos) {
            return false;
        }
        b.saved = true;
        b.bytes = bytes;
        b.crc = crc;
        b.mode = static_cast<mode_t>(mode & 07777);
        out.push_back(b);
    }
    return true;
}

// Whether every saved copy of the backup record is whole. `why` says what
// is not.
bool backup_checks(const std::vector<BackedUp>& record, std::string& why)
{
    for (const BackedUp& b : record) {
        uint32_t crc = 0;
        int64_t bytes = 0;
        if (b.saved && (!UPDTRecordFileCrc(b.name.c_str(), &crc, &bytes) || crc != b.crc || bytes != b.bytes)) {
            why = "the copy of [" + b.name + "] does not check";
            return false;
        }
    }
    return true;
}

// Copies the boot file `name` into the record: a file of root's alone,
// synced. The record's line for it, or "" (errno set) on failure.
std::string save_copy(const std::string& name)
{
    klib::UniqueFd in = klib::io::open_fd(on_boot(name.c_str()).c_str(), O_RDONLY | O_NOFOLLOW);
    struct stat st {};
    klib::AtomicFile out;
    if (!in || ::fstat(in.get(), &st) != 0 || out.open_at(UPDTRecordFd(), name.c_str()) != klib::AtomicFile::Status::Ok ||
        out.write_from(in.get()) != klib::AtomicFile::Status::Ok ||
        out.commit_own(0600) != klib::AtomicFile::Status::Ok) {
        return {};
    }
    uint32_t crc = 0;
    int64_t bytes = 0;
    if (!UPDTRecordFileCrc(name.c_str(), &crc, &bytes)) {
        return {};
    }
    char line[512];
    std::snprintf(line, sizeof line, "%s saved %lld %08x %o\n", name.c_str(), static_cast<long long>(bytes), crc,
                  static_cast<unsigned>(st.st_mode & 07777));
    return line;
}

}  // namespace

int KESTBootBackupPatch(PATCH_INFO* rows, int count)
{
    if (UPDTRecordExists(kBackupRecord)) {
        // An earlier run of this update was cut short after its backup: the
        // boot partition may already hold new files, the backup the old ones.
        std::vector<BackedUp> record;
        std::string why = "its record cannot be read";
        if (backup_record(record) && backup_checks(record, why)) {
            KLOG("keeping the boot file backup of an unfinished update in %s", UPDTRecordDir().c_str());
            return 0;
        }
        if (UPDTEmmcInstallBegun()) {
            UPDTRecordSetDamaged(("the boot files were changed and their backup does not check: " + why).c_str());
            return -1;
        }
        KLOG("taking the boot file backup again: the one of an earlier run was never used (%s)", why.c_str());
        if (UPDTRecordRemove(kBackupRecord) != 0) {
            KLOG("fail to backup images. %s", UPDTRecordPath(kBackupRecord).c_str());
            return -1;
        }
    }
    std::string dir = UPDTRecordDir();
    klib::AtomicFile::remove_stale_at(UPDTRecordFd(), {BOOT_FILE_NAMES});
    std::string record;
    for (const std::string& name : boot_names(rows, count)) {
        std::string from = on_boot(name.c_str());
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) {
            record += name + " absent\n";
            continue;
        }
        std::string line = save_copy(name);
        if (line.empty()) {
            if (required_name(rows, count, name)) {
                KLOG("fail to backup images. %s", cp_text(from, dir).c_str());
                return -1;
            }
            continue;  // not recorded: a restore leaves it as it is
        }
        record += line;
    }
    if (UPDTRecordWrite(kBackupRecord, record) != 0) {
        KLOG("fail to backup images. %s", UPDTRecordPath(kBackupRecord).c_str());
        return -1;
    }
    return 0;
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
    // From the first copy on, the boot partition may hold new files: a
    // rerun or the rollback must put the old ones back.
    if (UPDTRecordActive() && !UPDTRecordExists(kInstallBegun) &&
        (UPDTRecordMediumChanging() != 0 || UPDTRecordWrite(kInstallBegun, "") != 0)) {
        KLOG("fail to install patch.");
        return -1;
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

namespace {

// The record's list of the boot files and their copies, when every copy
// checks against it; none when the boot files were never changed (the
// record names every file the update may have changed, the checksum list
// and the names that were not there before included). False, with the
// record marked damaged, when the list or a copy does not check.
bool checked_backup(std::vector<BackedUp>& record)
{
    record.clear();
    if (!UPDTRecordExists(kBackupRecord)) {
        return true;
    }
    std::string why = "its record cannot be read";
    if (!backup_record(record) || !backup_checks(record, why)) {
        UPDTRecordSetDamaged(("the boot file backup does not check: " + why).c_str());
        return false;
    }
    return true;
}

}  // namespace

int UPDTEmmcBackupChecks()
{
    std::vector<BackedUp> record;
    return checked_backup(record) ? 0 : -1;
}

int KESTBootRestorePatch(PATCH_INFO* rows, int count)
{
    for (int i = 0; i < count; ++i) {
        if (rows[i].fneedupdate != 1) {
            KLOG("Skip restoring [%s]", rows[i].part);
        }
    }
    std::vector<BackedUp> record;
    if (!checked_backup(record)) {
        return -1;
    }
    int result = 0;
    for (const BackedUp& b : record) {
        KLOG("Restoring [%s]", b.name.c_str());
        std::string backup = UPDTRecordPath(b.name.c_str());
        std::string target = on_boot(b.name.c_str());
        int rc = 0;
        if (b.saved) {
            klib::UniqueFd in = UPDTRecordOpenFile(b.name.c_str());
            struct stat like {};
            like.st_uid = ::geteuid();
            like.st_gid = ::getegid();
            like.st_mode = b.mode;
            klib::AtomicFile out;
            rc = in && out.open(target.c_str()) == klib::AtomicFile::Status::Ok &&
                         out.write_from(in.get()) == klib::AtomicFile::Status::Ok &&
                         out.commit(&like) == klib::AtomicFile::Status::Ok
                     ? 0
                     : -1;
            KLOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), rc);
        } else {
            rc = ::unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
            KLOG("Removing file [%s], result[%d]", target.c_str(), rc);
        }
        if (rc != 0) {
            KLOG("Restore [%s] fail, remove it from kestboot", b.name.c_str());
            result = -1;
        }
    }
    // The record that could put the files back goes once this returns: the
    // removals and renames must be on the disk first.
    if (klib::io::fsync_dir(gBootMount.c_str()) != 0) {
        KLOG("fail to sync %s, errno=%d", gBootMount.c_str(), errno);
        result = -1;
    }
    return result;
}

UPDTMediumResult UPDTEmmcUpdate(const char* /*patchDir*/)
{
    const bool group = gRunSettings.groupUpdate;
    // Each failure ends the stage with the partition unmounted; putting the
    // old files back is the run's rollback, which also covers the flash.
    auto end = [](int code) {
        umount_emmc();
        return UPDTMediumResult{code, false};
    };
    if (!mount_emmc()) {
        return end(UPDT_ERR_PATCH_INFO);
    }
    remove_stale_copies(gBootMount);
    UPDTSetProgress(UPDT_STAGE_BOOT, 10);
    if (KESTBootInitPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0) {
        KLOG("Fail to initialize patch info");
        return end(UPDT_ERR_PATCH_INFO);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 20);
    if (!group && (UPDTRecordBegin() != 0 || KESTBootBackupPatch(gEmmcPatchInfo, gEmmcPatchInfoCount) != 0)) {
        KLOG("failed to backup images");
        return end(UPDT_ERR_BACKUP_IMAGES);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 30);
    if (KESTBootInstallPatch(gEmmcPatchInfo, gEmmcPatchInfoCount, gRunSettings.smallUpdate) != 0) {
        KLOG("failed to install images");
        return end(UPDT_ERR_INSTALL_IMAGES);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 40);
    if (KESTBootVerifyPatch(gBootMount.c_str()) != 0) {
        KLOG("failed to verify images");
        return end(UPDT_ERR_VERIFY);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, 50);
    umount_emmc();
    return {0, false};
}

bool UPDTEmmcInstallBegun()
{
    return UPDTRecordExists(kInstallBegun);
}

int UPDTEmmcRestore()
{
    if (!mount_emmc()) {
        umount_emmc();
        return -1;
    }
    remove_stale_copies(gBootMount);
    int rc = KESTBootRestorePatch(gEmmcPatchInfo, gEmmcPatchInfoCount);
    umount_emmc();
    return rc;
}
