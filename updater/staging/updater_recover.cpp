// The recover patch: a copy of the patch's own files on the system
// partition, for a later system migration. A new one is built beside the one
// in use and put in its place only when whole and synced; the one it
// replaces is kept aside until the run's record closes, so that a run that
// fails puts it back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include <klib/cksum.h>
#include <klib/proc.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_mount.h"
#include "updater/shared/updater_record.h"
#include "updater/staging/updater_stage.h"
#include "updater/staging/updater_stage_internal.h"

namespace {

// Names of the patch directory that never belong to the recover patch.
constexpr char gNonSystemPatchFiles[7][256] = {
    "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "Kestrune.sig", "RedBoot.msys",
    "sas_fw_upgrade_tool",
};
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
// Where a new recover patch is built, beside the one in use.
constexpr const char* kRecoverBuildPrefix = ".patch.new.";
// Where the recover patch the run replaced waits until the record closes.
constexpr const char* kRecoverEarlier = ".patch.earlier";

std::string join(const std::string& dir, const char* name)
{
    return dir + "/" + name;
}

std::string recover_target()
{
    return std::string(UPDT_TMP_ROOT) + UPDT_RECOVER_PATCH_DIR;
}

std::string recover_parent()
{
    return klib::io::dir_of(recover_target());
}

int remove_dir(const std::string& path)
{
    return klib::io::exists(path) ? KLIBCProcRun("/bin/rm", "-rf", path.c_str()) : 0;
}

// The free space against the files to copy. Without the statistics of the
// system partition nothing is known about it and the backup fails; a
// shortfall is only reported, as the copy itself will tell.
bool check_recover_space(char (*files)[UPDT_PATCH_SLOT], int count)
{
    struct statfs st {};
    if (::statfs(UPDT_TMP_ROOT, &st) != 0) {
        KLOG("failed to statfs %s", UPDT_TMP_ROOT);
        KLOG("not enough space for backup kest image.");
        return false;
    }
    long long left = static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat fst {};
        if (::stat(files[i], &fst) != 0) {
            KLOG("can't stat file %s", files[i]);
            break;
        }
        left -= static_cast<long long>(fst.st_blocks) * 512;
    }
    if (left < 0) {
        KLOG("not enough space.");
    }
    return true;
}

// Removes what an interrupted backup left beside the recover patch.
void remove_stale_builds(const std::string& parent)
{
    klib::UniqueDir d(::opendir(parent.c_str()));
    if (!d) {
        return;
    }
    while (struct dirent* e = ::readdir(d.get())) {
        if (std::strncmp(e->d_name, kRecoverBuildPrefix, std::strlen(kRecoverBuildPrefix)) != 0) {
            continue;
        }
        std::string path = join(parent, e->d_name);
        int rc = KLIBCProcRun("/bin/rm", "-rf", path.c_str());
        if (rc != 0) {
            KLOG("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", path.c_str(), rc);
        }
    }
}

// Copies the recover patch files into `dir` with their lines of the
// patch's checksum list in dir's checksum.kest, made as a plain create
// makes it (0644 less the umask), and syncs them.
bool copy_recover_files(char (*files)[UPDT_PATCH_SLOT], int count, const std::string& dir)
{
    std::string listPath = join(dir, KLIB_CKSUM_LIST);
    klib::UniqueFd sums =
        klib::io::open_fd(listPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, 0644);
    if (!sums) {
        KLOG("failed to update recover patch checksum");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (KLIBCProcExecl("/bin/cp", KLIB_PROC_KEEP_CWD, "-rf", "--", files[i], dir.c_str(), nullptr) != 0) {
            KLOG("fail to backup image files. file(%s), to path(%s)", files[i], dir.c_str());
            return false;
        }
        // The name is a case-insensitive pattern over the patch's own list.
        const char* const grep[] = {"/bin/grep", "-i", "-e", files[i], KLIB_CKSUM_LIST, nullptr};
        int rc = UPDTRunArgvTo(grep, sums.get());
        if (rc != 0) {
            KLOG("failed to get checksum, file(%s), Error[%d]", files[i], rc);
            return false;
        }
    }
    if (::fsync(sums.get()) != 0 || sums.close() != 0 || klib::io::sync_tree(dir) != 0) {
        KLOG("failed to update recover patch checksum");
        return false;
    }
    return true;
}

// Puts the recover patch kept aside back at the target, durably.
bool bring_back_earlier(const std::string& earlier, const std::string& target)
{
    return klib::io::fsync_at(AT_FDCWD, earlier.c_str()) == 0 && ::rename(earlier.c_str(), target.c_str()) == 0 &&
           klib::io::fsync_dir(recover_parent().c_str()) == 0;
}

// Puts the new recover patch `fresh` at the target. What the target holds
// is kept aside when it is the recover patch of before the record's first
// run; anything else there (a new one of a run cut short) goes.
bool put_in_place(const std::string& fresh, bool keepEarlier)
{
    std::string target = recover_target();
    std::string earlier = join(recover_parent(), kRecoverEarlier);
    bool setAside = false;
    if (klib::io::exists(target)) {
        if (keepEarlier && !klib::io::exists(earlier)) {
            if (klib::io::fsync_at(AT_FDCWD, target.c_str()) != 0 || ::rename(target.c_str(), earlier.c_str()) != 0) {
                return false;
            }
            (void)klib::io::fsync_dir(recover_parent().c_str());
            setAside = true;
        } else if (remove_dir(target) != 0) {
            return false;
        }
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        int saved = errno;
        // A run that goes on without a new recover patch keeps the one it had.
        if (setAside) {
            (void)bring_back_earlier(earlier, target);
        }
        errno = saved;
        return false;
    }
    return klib::io::fsync_dir(recover_parent().c_str()) == 0;
}

std::string content_of(const std::string& path)
{
    std::string text;
    klib::UniqueFd fd = klib::io::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW);
    char buf[4096];
    ssize_t n = 0;
    while (fd && (n = klib::io::read_full(fd.get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    return fd && n == 0 ? text : std::string();
}

std::set<std::string> lines_of(const std::string& text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.insert(line);
        }
    }
    return out;
}

// Whether the recover patch at `target` is this very release: the patch's
// own VERSION, every one of the patch's recover files, and each file listed
// as the patch lists it. A corrected re-release keeps its VERSION but not
// its checksums.
bool same_release(const std::string& target, char (*files)[UPDT_PATCH_SLOT], int count)
{
    std::string mine = content_of("VERSION");
    if (mine.empty() || mine != content_of(join(target, "VERSION"))) {
        return false;
    }
    std::set<std::string> listed = lines_of(content_of(KLIB_CKSUM_LIST));
    std::set<std::string> kept = lines_of(content_of(join(target, KLIB_CKSUM_LIST)));
    if (kept.empty()) {
        return false;
    }
    for (const std::string& line : kept) {
        if (listed.count(line) == 0) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (!klib::io::exists(join(target, files[i]))) {
            return false;
        }
    }
    return true;
}

int fail_backup(const char* target)
{
    KLOG("fail to back up image to %s", target);
    UPDTUmount(UPDT_TMP_ROOT);
    return -1;
}

}  // namespace

int UPDTGetSysPatchFiles(const char* dir, char (*slots)[UPDT_PATCH_SLOT], size_t tableBytes, int* count)
{
    if (dir == nullptr || slots == nullptr || count == nullptr || tableBytes == 0) {
        KLOG("parameter cannot be NULL");
        return -1;
    }
    klib::UniqueDir d(::opendir(dir));
    if (!d) {
        KLOG("failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    while (struct dirent* e = ::readdir(d.get())) {
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
        }
        if (type == DT_DIR) {
            if (std::strcmp(e->d_name, kSasTool) != 0) {
                continue;
            }
        } else if (type == DT_REG) {
            bool excluded = false;
            for (int i = 0; i < 6; ++i) {
                excluded = excluded || std::strcmp(e->d_name, gNonSystemPatchFiles[i]) == 0;
            }
            if (excluded) {
                continue;
            }
        } else {
            continue;
        }
        if (static_cast<size_t>(*count) * UPDT_PATCH_SLOT >= tableBytes) {
            KLOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        std::snprintf(slots[*count], UPDT_PATCH_SLOT, "%s", e->d_name);
        ++*count;
    }
    return 0;
}

int UPDTBackupRecoverPatch(const char* /*patchDir*/)
{
    // An unfinished run of this patch already put its recover patch in
    // place, whole and synced; the patch may since have given its payload
    // to the volume, so it is not built again from what is left of it.
    if (updt::stage::journal_holds(updt::stage::Step::recover("done"))) {
        KLOG("the recover patch of this update is already in place in %s", UPDT_RECOVER_PATCH_DIR);
        return 0;
    }
    char files[32][UPDT_PATCH_SLOT] = {};
    int count = 0;
    if (UPDTGetSysPatchFiles(".", files, sizeof files, &count) != 0) {
        KLOG("fail to get system patch file names");
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    if (UPDTMountSystemPartition() != 0) {
        KLOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    std::string target = recover_target();
    std::string parent = recover_parent();
    // The recover patch of this very release, whole, is already there (a
    // finished run of the patch, run again): a patch that has since given
    // its payload to the volume would only make an incomplete one of it.
    if (same_release(target, files, count) && KLIBCCksumCheckDir(target.c_str()) == 0) {
        KLOG("the recover patch of this release is already in place in %s", target.c_str());
        UPDTUmount(UPDT_TMP_ROOT);
        return 0;
    }
    if (!check_recover_space(files, count)) {
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }

    // The record notes first whether there was a recover patch before the
    // record's first run: a run that fails, whenever that is, puts that one
    // back (or none) and removes what a cut build left. A recover patch
    // kept aside by a finished run is not one to keep.
    bool journalled = updt::stage::journal_holds(updt::stage::Step::recover("keep")) ||
                      updt::stage::journal_holds(updt::stage::Step::recover("none"));
    bool keepEarlier = updt::stage::journal_holds(updt::stage::Step::recover("keep"));
    // A journal that could not be read says nothing of what is kept aside:
    // nothing of the recover patch may be touched.
    if (UPDTRecordDamaged()) {
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    int rc = 0;
    if (!journalled && UPDTRecordActive()) {
        keepEarlier = klib::io::exists(target);
        rc = remove_dir(join(parent, kRecoverEarlier)) == 0 &&
                     updt::stage::journal_append(updt::stage::Step::recover(keepEarlier ? "keep" : "none")) == 0
                 ? 0
                 : -1;
    }
    if (rc == 0) {
        rc = KLIBCProcRun("/bin/mkdir", "-p", "-m", "0755", parent.c_str());
    }
    std::string fresh = join(parent, kRecoverBuildPrefix) + "XXXXXX";
    if (rc == 0) {
        remove_stale_builds(parent);
        rc = ::mkdtemp(fresh.data()) != nullptr && ::chmod(fresh.c_str(), 0755) == 0 ? 0 : -1;
    }
    if (rc != 0) {
        KLOG("fail to create kest boot folder (%s). WEXITSTATUS()=%d", target.c_str(), rc);
        KLOG("fail to make kest boot folder (%s).", target.c_str());
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    // Without room for both, the build fails here and the recover patch in
    // use stays as it is.
    if (!copy_recover_files(files, count, fresh)) {
        (void)remove_dir(fresh);
        return fail_backup(target.c_str());
    }
    if (!put_in_place(fresh, keepEarlier && UPDTRecordActive())) {
        KLOG("failed to update recover patch checksum");
        (void)remove_dir(fresh);
        return fail_backup(target.c_str());
    }
    if (UPDTRecordActive() && updt::stage::journal_append(updt::stage::Step::recover("done")) != 0) {
        return fail_backup(target.c_str());
    }
    KLOG("successfully backup image for System Migration in path (%s).", target.c_str());
    UPDTUmount(UPDT_TMP_ROOT);
    return 0;
}

int UPDTUndoRecoverPatch(bool hadEarlier)
{
    if (UPDTMountSystemPartition() != 0) {
        KLOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    std::string target = recover_target();
    std::string earlier = join(recover_parent(), kRecoverEarlier);
    int rc = 0;
    // Without the earlier one aside, the target is still the earlier one:
    // the run was cut before it put the new one in place.
    if (!hadEarlier || klib::io::exists(earlier)) {
        rc = remove_dir(target);
        if (rc == 0 && hadEarlier && !bring_back_earlier(earlier, target)) {
            rc = -1;
        }
        if (rc != 0) {
            KLOG("fail to restore the recover patch %s, errno=%d", target.c_str(), errno);
        }
    }
    remove_stale_builds(recover_parent());
    UPDTUmount(UPDT_TMP_ROOT);
    return rc;
}

int UPDTDropEarlierRecoverPatch()
{
    if (UPDTMountSystemPartition() != 0) {
        KLOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    std::string target = recover_target();
    std::string earlier = join(recover_parent(), kRecoverEarlier);
    int rc = 0;
    if (klib::io::exists(target)) {
        rc = remove_dir(earlier);
    } else if (klib::io::exists(earlier)) {
        // No new one was put in place: the earlier one is the only one.
        rc = bring_back_earlier(earlier, target) ? 0 : -1;
    }
    if (rc != 0) {
        KLOG("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", earlier.c_str(), rc);
    }
    UPDTUmount(UPDT_TMP_ROOT);
    return rc == 0 ? 0 : -1;
}
