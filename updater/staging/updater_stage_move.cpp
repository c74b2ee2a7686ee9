// The moves of the payload between the patch, the record and the volume:
// durable, across file systems as on one, so that a cut at any moment
// leaves one whole copy at one of the two names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <klib/cksum.h>
#include <klib/error.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_record.h"
#include "updater/staging/updater_stage_internal.h"

namespace updt::stage {

namespace {

using klib::io::exists_at;

bool same_file_system(int a, int b)
{
    struct stat sa {};
    struct stat sb {};
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The names a move across file systems uses beside its two ends: the copy
// being made, and the original on its way out.
std::string copy_name(const std::string& name)
{
    return name + ".kest-copy";
}

std::string gone_name(const std::string& name)
{
    return "." + name + ".kest-gone";
}

// Removes what a move across file systems, cut short, left beside `name` in
// the directory `dirfd`: an unfinished copy, or an original on its way out
// (whose copy is whole elsewhere).
void remove_move_leftovers(int dirfd, const std::string& name)
{
    for (const std::string& left : {copy_name(name), gone_name(name)}) {
        if (exists_at(dirfd, left.c_str()) && klib::io::remove_tree_at(dirfd, left.c_str()) == 0) {
            sync_fd(dirfd);
        }
    }
}

// Moves `fromName` of the directory `fromFd` to `toName` of `toFd` (which
// must not hold it), durably: one synced rename on the same file system;
// across file systems a copy under a name of its own, synced and renamed to
// `toName`, before the original is renamed out of the way and removed, so
// that a cut at any moment leaves one whole copy at one of the two names.
// `fromShown` and `toShown` name them in log lines.
bool move_durably(int fromFd, const std::string& fromName, const std::string& fromShown, int toFd,
                  const std::string& toName, const std::string& toShown)
{
    if (same_file_system(fromFd, toFd)) {
        return rename_synced(fromFd, fromName, toFd, toName);
    }
    if (exists_at(toFd, toName.c_str())) {
        errno = EEXIST;
        return false;
    }
    std::string copy = copy_name(toName);
    std::string gone = gone_name(fromName);
    (void)klib::io::remove_tree_at(toFd, copy.c_str());
    HeldPath from(fromFd, fromName);
    HeldPath to(toFd, copy);
    const char* const argv[] = {"/bin/cp", "-a", "--", from.path().c_str(), to.path().c_str(), nullptr};
    if (!from.valid() || !to.valid() || UPDTRunArgv(argv) != 0) {
        KLOG("UPDTExecute(/bin/cp -a -- %s %s) fail.", fromShown.c_str(), toShown.c_str());
        (void)klib::io::remove_tree_at(toFd, copy.c_str());
        return false;
    }
    if (klib::io::sync_tree(to.path()) != 0 ||
        ::renameat2(toFd, copy.c_str(), toFd, toName.c_str(), RENAME_NOREPLACE) != 0 || ::fsync(toFd) != 0) {
        return false;
    }
    (void)klib::io::remove_tree_at(fromFd, gone.c_str());
    if (klib::io::fsync_at(fromFd, fromName.c_str()) != 0 ||
        ::renameat(fromFd, fromName.c_str(), fromFd, gone.c_str()) != 0 || ::fsync(fromFd) != 0 ||
        klib::io::remove_tree_at(fromFd, gone.c_str()) != 0) {
        KLOG("remove %s fail [%m]", fromShown.c_str());
        return false;
    }
    sync_fd(fromFd);
    return true;
}

// Moves the patch's `from` to `sub`/`name` in the record, where nobody else
// can put anything. True when it is there.
bool move_into_record(const char* patchDir, const std::string& from, const char* sub, const std::string& name)
{
    klib::UniqueFd dir = record_sub(sub);
    klib::UniqueFd patch = klib::io::open_fd(patchDir, O_RDONLY | O_DIRECTORY);
    if (!dir || !patch) {
        return false;
    }
    (void)klib::io::remove_tree_at(dir.get(), name.c_str());
    return move_durably(patch.get(), from, join(patchDir, from.c_str()), dir.get(), name,
                        UPDTRecordPath(in_record(sub, name).c_str()));
}

}  // namespace

void clear_move_leftovers(const std::string& patchDir, const std::string& from, const std::string& to)
{
    klib::UniqueFd patch = klib::io::open_fd(patchDir.c_str(), O_RDONLY | O_DIRECTORY);
    if (patch) {
        remove_move_leftovers(patch.get(), from);
    }
    klib::UniqueFd incoming;
    if (UPDTRecordActive() && (incoming = record_sub(kIncoming))) {
        remove_move_leftovers(incoming.get(), to);
    }
}

bool move_to_volume(Staging& staging, const char* patchDir, const std::string& from, const std::string& to)
{
    std::string source = join(patchDir, from.c_str());
    if (klib::io::sync_tree(source) != 0) {
        KLOG("fail to sync %s [%m]", source.c_str());
        return false;
    }
    klib::UniqueFd patch = klib::io::open_fd(patchDir, O_RDONLY | O_DIRECTORY);
    if (!patch) {
        KLOG("fail to open %s [%m]", patchDir);
        return false;
    }
    if (same_file_system(patch.get(), vol())) {
        if (!place(staging, patch.get(), from, to)) {
            KLOG("fail to move %s to %s [%m]", source.c_str(), on_volume(to).c_str());
            return false;
        }
        sync_fd(patch.get());
        return true;
    }
    // Across file systems the copy is made in the record's own directory,
    // then put at its name like anything made there.
    if (!move_into_record(patchDir, from, kIncoming, to)) {
        return false;
    }
    klib::UniqueFd incoming = record_sub(kIncoming);
    if (!incoming || !place(staging, incoming.get(), to, to)) {
        KLOG("fail to move %s to %s [%m]", UPDTRecordPath(in_record(kIncoming, to).c_str()).c_str(),
             on_volume(to).c_str());
        // Not staged: the patch keeps its payload, rather than the record,
        // which goes when the run ends.
        if (!return_to_patch(kIncoming, to, patchDir, from)) {
            KLOG("fail to move %s back to %s [%m]", UPDTRecordPath(in_record(kIncoming, to).c_str()).c_str(),
                 source.c_str());
        }
        return false;
    }
    return true;
}

bool return_to_patch(const char* sub, const std::string& name, const std::string& patchDir, const std::string& from)
{
    klib::UniqueFd dir = record_sub(sub);
    klib::UniqueFd patch = klib::io::open_fd(patchDir.c_str(), O_RDONLY | O_DIRECTORY);
    return dir && patch &&
           move_durably(dir.get(), name, UPDTRecordPath(in_record(sub, name).c_str()), patch.get(), from,
                        join(patchDir.c_str(), from.c_str()));
}

bool matches_patch(const char* patchDir, const char* name, const std::string& staged, bool journalled)
{
    uint32_t rc = KLIBCCksumCheckListedAs(patchDir, name, staged.c_str());
    if (rc == KLIB_ERR_NO_ENTRY) {
        return journalled;
    }
    if (rc != 0) {
        KLOG("%s does not match %s/%s [0x%04X]", staged.c_str(), patchDir, KLIB_CKSUM_LIST, rc);
        return false;
    }
    return true;
}

}  // namespace updt::stage
