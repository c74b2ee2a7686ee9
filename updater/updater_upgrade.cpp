// The upgrade run: the ordered walk from the patch directory to the final
// report, with the rollback when a late stage fails and the clean-up on
// every way out.
#include "updater/updater_upgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <klib/conf.h>
#include <klib/file.h>
#include <klib/proc.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_lock.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_safe_dir.h"
#include "updater/shared/updater_service.h"
#include "updater/shared/updater_settings.h"
#include "updater/staging/updater_stage.h"

namespace {

// Told to the user when the patch directory could have been changed by
// somebody else: nothing was done.
constexpr const char* kUnsafePatchDir =
    "The update files can be changed by other users of the system. Please upload the update again.";

// A group update found the record of an unfinished update.
constexpr const char* kUnfinishedBeforeGroup =
    "An earlier update of this system did not finish. Please run a regular update first to complete or undo it.";
// The same, where that update had begun to rewrite the boot images.
constexpr const char* kUnfinishedMediumBeforeGroup =
    "An earlier update of this system did not finish, and the boot images are not complete. Do not restart the "
    "system; please run a regular update first to complete or undo it.";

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
    UPDTSetLastProgress(run.stage, -run.result);
    return run.result;
}

// F1: release, return to the starting directory, report.
int finish(Run& run)
{
    if (UPDTBootRelease() != 0) {
        run.result = UPDT_ERR_MTD_BUFFER;
    }
    if (::fchdir(run.startDir.get()) != 0) {
        run.startDir.reset();
        run.result = UPDT_ERR_RETURN_CWD;
        return report_failure(run);
    }
    run.startDir.reset();
    if (run.result == 0) {
        UPDTSetLastProgress(run.stage, 0);
        return 0;
    }
    return report_failure(run);
}

// "<dir>/<name>" into `buf`; false when it does not fit, so that a cut path
// never names another file.
template <size_t N>
bool join_path(char (&buf)[N], const char* dir, const char* name)
{
    int n = std::snprintf(buf, N, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= N) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

// Step 11: the run's record (with the flash backup) goes. Its mark goes
// first: from then on the update counts as finished, or as undone.
void remove_flash_backup(const Run& /*run*/)
{
    int rc = UPDTRecordClose();
    if (rc != 0) {
        KLOG("fail to remove %s [%d]", UPDTRecordDir().c_str(), rc);
    }
}

int rollback(Run& run)
{
    // A rollback that could not restore everything keeps the record: it
    // holds the last good copy of the boot medium, and the next run needs it.
    if (UPDTBootRollBack() == 0) {
        remove_flash_backup(run);
        UPDTClearEarlierMessage();
    }
    return finish(run);
}

// The record of an unfinished run of another patch (or of this patch
// unpacked elsewhere) holds the last good copy of the appliance: it is put
// back in full, and the record closed, before this run changes anything of
// its own. False (result set) when it could not be: the record is kept.
bool undo_foreign_record(Run& run)
{
    KLOG("undoing the unfinished update of %s before this one", UPDTRecordPatchDir().c_str());
    bool undone = UPDTBootRollBack() == 0 && UPDTRecordClose() == 0;
    // The flash is mapped again, and the driver buffer reserved, by this
    // run's own boot stage.
    (void)UPDTBootRelease();
    if (!undone) {
        KLOG("fail to undo the unfinished update recorded in %s", UPDTRecordDir().c_str());
        run.stage = UPDT_STAGE_BOOT;
        run.result = UPDT_ERR_BACKUP_IMAGES;
    }
    return undone;
}

// Finds the record of an unfinished run. A run that had finished (or
// undone) everything and was cut before its record went is completed here:
// the recover patch it kept aside goes, then the record.
UPDTRecordState open_record(const Run& run)
{
    UPDTRecordState record = UPDTRecordOpen(run.patchDir);
    for (int pass = 0; record == UPDTRecordState::Finished && pass < 3; ++pass) {
        // The finished mark stays for as long as what it kept aside does.
        if ((UPDTRecoverPatchAside() && UPDTDropEarlierRecoverPatch() != 0) || UPDTRecordClose() != 0) {
            KLOG("fail to complete the record of a finished update in %s", UPDTRecordDir().c_str());
            return UPDTRecordState::Damaged;
        }
        record = UPDTRecordOpen(run.patchDir);
    }
    return record == UPDTRecordState::Finished ? UPDTRecordState::Damaged : record;
}

// Whether nobody but root can change the patch directory, or replace it or
// a directory above it: the updater itself runs from there, and the run
// trusts what it reads there.
bool patch_dir_is_safe(const char* patchDir)
{
    std::string why;
    if (!UPDTDirIsSafe(patchDir, UPDTTopRule::RootOnly, why)) {
        KLOG("the patch directory %s is not safe: %s", patchDir, why.c_str());
        return false;
    }
    return true;
}

// Whether nobody but root can rename, replace or remove what the run keeps
// on the upgrade volume: its record, the staged files, root's own files at
// the volume's top. A volume that is not there is left to the checks that
// need it.
bool volume_is_safe(const char* volume)
{
    struct stat st {};
    if (::lstat(volume, &st) != 0 && errno == ENOENT) {
        return true;
    }
    std::string why;
    if (!UPDTDirIsSafe(volume, UPDTTopRule::StickyAllowed, why)) {
        KLOG("the upgrade volume %s is not safe: %s", volume, why.c_str());
        return false;
    }
    return true;
}

// The run refuses a volume others could change, before any change.
int refuse_unsafe_volume(Run& run, const char* volume)
{
    UPDTSetMessage(UPDTUnsafeVolumeMessage(volume).c_str());
    run.result = UPDT_ERR_CHDIR;
    return finish(run);
}

// How deep the patch's own directories may go: a patch is a few levels of
// files, and a walk must end whatever it finds.
constexpr int kPatchDepth = 16;

// Whether every entry below the directory open as `dirfd` (shown as
// `shown`, at `depth`) is root's and can be changed by nobody else: the run
// reads, writes to the boot medium, stages or runs these files by name,
// after it has checked them. A directory must be root's and written by no
// one else; a file root's and written by no one else. A second name of a
// file (anyone may make one where hard links are not protected) lets nobody
// change it: it is logged, not refused. Links only below the top: the files
// the run reads by name are never followed.
bool patch_tree_is_safe(int dirfd, const std::string& shown, int depth)
{
    if (depth > kPatchDepth) {
        KLOG("the patch directory is not safe: %s lies more than %d directories deep", shown.c_str(), kPatchDepth);
        return false;
    }
    std::vector<std::string> names;
    if (!klib::io::names_in(dirfd, names)) {
        KLOG("the patch directory is not safe: %s cannot be read whole [%m]", shown.c_str());
        return false;
    }
    const uid_t root = ::geteuid();
    for (const std::string& name : names) {
        std::string path = shown + "/" + name;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            KLOG("the patch directory is not safe: fail to look at %s [%m]", path.c_str());
            return false;
        }
        const char* why = nullptr;
        if (st.st_uid != root) {
            why = "is not root's";
        } else if (S_ISLNK(st.st_mode)) {
            why = depth == 0 ? "is a link" : nullptr;
        } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            why = "is neither a file nor a directory";
        } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            why = "can be written by others";
        } else if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
            KLOG("the patch file %s has %lu names; as it is root's and written by no one else, none of them lets "
                 "anybody change it",
                 path.c_str(), static_cast<unsigned long>(st.st_nlink));
        }
        if (why != nullptr) {
            KLOG("the patch directory is not safe: %s %s (owner %u, mode %04o, %lu links)", path.c_str(), why,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<unsigned long>(st.st_nlink));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            klib::UniqueFd sub(klib::io::retry(
                [&] { return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
            if (!sub) {
                KLOG("the patch directory is not safe: fail to open %s [%m]", path.c_str());
                return false;
            }
            if (!patch_tree_is_safe(sub.get(), path, depth + 1)) {
                return false;
            }
        }
    }
    return true;
}

// The patch directory is the working directory.
bool patch_files_are_safe(const char* patchDir)
{
    klib::UniqueFd dir = klib::io::open_fd(".", O_RDONLY | O_DIRECTORY);
    if (!dir) {
        KLOG("the patch directory is not safe: fail to open %s [%m]", patchDir);
        return false;
    }
    return patch_tree_is_safe(dir.get(), patchDir, 0);
}

// A failure after the run's record was made (by this run, or by an earlier
// run of the patch that did not finish) undoes what the record holds; one
// before it has nothing to undo.
int fail(Run& run)
{
    return !gRunSettings.groupUpdate && UPDTRecordActive() ? rollback(run) : finish(run);
}

void run_manutil(const Run& run)
{
    // Room for any patch directory and the name: a cut path could name
    // another program of the patch directory, the updater itself among them.
    char manutil[4096];
    if (!join_path(manutil, run.patchDir, "updater_manutil")) {
        KLOG("Fail to execute %s/%s", run.patchDir, "updater_manutil");
        return;
    }
    if (::access(manutil, F_OK) != 0) {
        return;
    }
    KLOG("%s exist, execute %s", "updater_manutil", "updater_manutil");
    if (KLIBCProcRun(manutil, run.patchDir, gRunSettings.szUpgradeVolume) != 0) {
        KLOG("Fail to execute %s", manutil);
    }
}

bool enter_patch_dir(Run& run, const char* argv0)
{
    // The directory part of the whole argv[0], never of a cut copy: cutting
    // first could leave a parent directory as the patch directory.
    const char* slash = std::strrchr(argv0, '/');
    int n;
    if (slash == nullptr) {
        n = std::snprintf(run.patchDir, sizeof run.patchDir, "%s/upd@te", gRunSettings.szUpgradeVolume);
    } else if (slash == argv0) {
        n = std::snprintf(run.patchDir, sizeof run.patchDir, "/");
    } else {
        n = std::snprintf(run.patchDir, sizeof run.patchDir, "%.*s", static_cast<int>(slash - argv0), argv0);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof run.patchDir) {
        run.patchDir[0] = '\0';
        KLOG("fail to chdir, errno = %d, %s", ENAMETOOLONG, std::strerror(ENAMETOOLONG));
        return false;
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

    // Before anything else, the progress and message files among them: they
    // are the running update's, and a refused second run must not tell the
    // front end that the update failed.
    UPDTLockResult lock = UPDTReportDescriptors() == 0 ? UPDTLockRun() : UPDTLockResult::Failed;
    if (lock == UPDTLockResult::Busy) {
        return UPDTRefuseBusy();
    }
    // Before anything changes: the run's last records must be sure to
    // reach the front end, or it does not begin.
    if (UPDTReportReserve() != 0) {
        // Nothing was changed: the lock's descriptor may carry the report.
        UPDTUnlockRun();
        run.result = UPDT_ERR_NO_REPORT;
        return report_failure(run);
    }
    // A lock that could not be opened for want of a descriptor may be had
    // now that the budget is raised; without it, the run does not begin.
    if (lock == UPDTLockResult::Failed && UPDTLockRun() != UPDTLockResult::Taken) {
        KLOG("cannot make sure that no other update runs: nothing was done");
        run.result = UPDT_ERR_BUSY;
        return report_failure(run);
    }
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

    // Checked once, before anything is changed: nobody but root can
    // change the directory or anything in it afterwards, so every later
    // open by name finds what was checked here.
    if (!patch_dir_is_safe(run.patchDir) || !patch_files_are_safe(run.patchDir)) {
        UPDTSetMessage(kUnsafePatchDir);
        run.result = UPDT_ERR_CHDIR;
        return finish(run);
    }

    // Another user who may rename entries at the volume's top could put
    // root's own files at the names the run removes, or take away what it
    // staged: nothing is changed there.
    if (!volume_is_safe(s.szUpgradeVolume)) {
        return refuse_unsafe_volume(run, s.szUpgradeVolume);
    }

    UPDTPatchVersion patch{};
    UPDTRecordState record = open_record(run);
    if (record == UPDTRecordState::UnsafeVolume) {
        return refuse_unsafe_volume(run, UPDTRecordVolume());
    }
    if (record == UPDTRecordState::Damaged) {
        run.result = UPDT_ERR_BACKUP_IMAGES;
        return finish(run);
    }
    // Group updates keep no record: nothing is backed up or rolled back, so
    // they cannot finish or undo the unfinished update of another run.
    if (s.groupUpdate && record != UPDTRecordState::None) {
        KLOG("an unfinished update is recorded in %s: a group update cannot run before it is finished or undone",
             UPDTRecordDir().c_str());
        // A restart now would boot a medium that is neither the old one nor
        // the new one: the user must hear that before anything else.
        UPDTSetMessage(UPDTRecordMediumChanged() ? kUnfinishedMediumBeforeGroup : kUnfinishedBeforeGroup);
        run.stage = UPDT_STAGE_BOOT;
        run.result = UPDT_ERR_BACKUP_IMAGES;
        return finish(run);
    }
    if (s.smallUpdate) {
        if (!UPDTCheckSmallUpdateUnique(run.patchDir)) {
            KLOG("fail to analyze smallupdate Unique");
            run.result = UPDT_ERR_SMALL_UNIQUE;
            return fail(run);
        }
    } else if (!s.groupUpdate) {
        int r = CheckPackageSize(s.networkInstall, &patch);
        if (r != 0) {
            KLOG("fail to analyze, error = %d, %s", r, std::strerror(errno));
            run.result = r;
            return fail(run);
        }
    }
    if (record == UPDTRecordState::Foreign) {
        if (!undo_foreign_record(run)) {
            return finish(run);
        }
        // The volume this run was given may hold a record of its own.
        record = open_record(run);
        if (record == UPDTRecordState::UnsafeVolume) {
            return refuse_unsafe_volume(run, UPDTRecordVolume());
        }
        if (record != UPDTRecordState::None && record != UPDTRecordState::Resumed) {
            KLOG("fail to undo the unfinished update recorded in %s", UPDTRecordDir().c_str());
            run.stage = UPDT_STAGE_BOOT;
            run.result = UPDT_ERR_BACKUP_IMAGES;
            return finish(run);
        }
    }
    run_manutil(run);

    switch (UPDTBootUpdate(run.patchDir, &run.stage, &run.result)) {
    case UPDTBootOutcome::Finished:
        break;
    case UPDTBootOutcome::Failed:
        return fail(run);
    case UPDTBootOutcome::Rollback:
        return rollback(run);
    }

    run.stage = UPDT_STAGE_STAGING;
    UPDTSetProgress(run.stage, 0);
    if (!s.groupUpdate && UPDTRecordBegin() != 0) {
        run.result = UPDT_ERR_STAGE_ARCHIVE;
        return fail(run);
    }
    if (s.groupUpdate) {
        if (s.smallUpdate) {
            UPDTCopySasTool(run.patchDir);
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
                run.result = UPDT_ERR_STAGE_ARCHIVE;
                return rollback(run);
            }
            UPDTSetProgress(run.stage, 70);
            UPDTStageExtras(run.patchDir);
        } else {
            UPDTCopySasTool(run.patchDir);
        }
    } else {
        UPDTCopySasTool(run.patchDir);
    }
    UPDTSetProgress(run.stage, 100);
    KLOG("==== Finish updater post-action ====");
    UPDTDumpPgsql();

    // The record is retired before the success is reported: a run cut
    // between the two must not leave the front end a success while a record
    // still says the update is unfinished. The earlier recover patch goes
    // only then, before the rest of the record.
    bool earlierRecoverPatch = UPDTRecoverPatchAside();
    if (UPDTRecordRetire() != 0) {
        // A mark left behind says the update is unfinished: a run of
        // another patch would undo it all. The run fails the same way now,
        // while its record can still put everything back.
        KLOG("fail to remove %s/%s [%d]", UPDTRecordDir().c_str(), UPDT_RECORD_MARK, -1);
        run.result = UPDT_ERR_STAGE_ARCHIVE;
        return rollback(run);
    }
    run.stage = s.finishWithS ? UPDT_STAGE_DONE_S : UPDT_STAGE_DONE;
    UPDTSetProgress(run.stage, 0);
    KLOG("Congratulations!! The update has been completed!! Do configupdate when next bootup.");
    UPDTUpdateLog("Congratulations!! The update has been completed!! Do configupdate when next bootup.");
    // The finished mark stays until the earlier recover patch is gone: a run
    // cut in between leaves the next run to drop it.
    if (!earlierRecoverPatch || UPDTDropEarlierRecoverPatch() == 0) {
        remove_flash_backup(run);
    }
    return finish(run);
}

bool UPDTCheckSmallUpdateUnique(const char* patchDir)
{
    UPDTSystemVersion sys{};
    int code = 0;
    if (UPDTGetSystemVersion("/", &sys, &code) != 0) {
        return false;
    }
    char path[4096];
    if (!join_path(path, patchDir, "VERSION")) {
        KLOG("the file [%s/%s] is not exist", patchDir, "VERSION");
        return false;
    }
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 || st.st_size == 0) {
        KLOG("the file [%s] is not exist", path);
        return false;
    }
    char unique[129] = {};
    if (KLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) < 1) {
        KLOG("Fail to Read Patch Unique");
        return false;
    }
    if (::strncasecmp(sys.unique, unique, 128) != 0) {
        KLOG("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
        return false;
    }
    return true;
}

namespace {

// Its name in the run's work directory.
constexpr const char* kDumpScript = ".@DDPGDUMP.sh";

// The dump script; every line ends with a blank.
constexpr const char* kDumpScriptText =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kest/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kest/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// The last build whose PostgreSQL data needs the dump before an upgrade.
constexpr long kLastBuildNeedingDump = 5873;

}  // namespace

void UPDTDumpPgsql()
{
    char build[256] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        KLOG("Failed to get build number");
        KLOG("Failed to dump pgsql database.");
        return;
    }
    if (std::strtol(build, nullptr, 10) > kLastBuildNeedingDump) {
        return;
    }
    // Root runs this file: it is written in the run's private work
    // directory, where nobody else can put anything at its name, and created
    // exclusively there all the same.
    char script[4096];
    if (KLIBCFileWorkPath(kDumpScript, script, sizeof script) != 0) {
        KLOG("failed to create script for upgrading PostgreSQL [%m]");
        KLOG("Failed to dump pgsql database.");
        return;
    }
    ::unlink(script);
    klib::UniqueFd fd = klib::io::open_fd(script, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
    if (!fd || klib::io::write_all(fd.get(), kDumpScriptText, std::strlen(kDumpScriptText)) != 0 ||
        fd.close() != 0) {
        KLOG("failed to create script for upgrading PostgreSQL [%m]");
        ::unlink(script);
        KLOG("Failed to dump pgsql database.");
        return;
    }
    if (::access(script, F_OK) != 0 || KLIBCProcRun("/bin/sh", script) != 0) {
        KLOG("failed to dump database" KLIB_ERR_FMT, KLIB_ERR_ARGS);
        ::unlink(script);
        KLOG("Failed to dump pgsql database.");
        return;
    }
    ::unlink(script);
}
