// Staging the patch on the upgrade volume, where the next boot installs it.
//
// What staging does to the upgrade volume is journalled in the run's record
// before it is done ("staged": "new <name>", "move <patch name> <name>",
// "aside <name>", and the recover patch's step), so that a run cut anywhere
// can be finished by a rerun, which recognises what was already staged, or
// undone by a run that fails: what was moved out of the patch goes back
// into it, what was made goes, and what the volume held before under a
// staged name comes back from where it was kept aside.
//
// Nothing is ever written through a name on the volume, where other users
// may plant things: whatever is made is made in the record's own directory
// (on the same volume) and renamed onto its name only if that name is free,
// and whatever of root's stood there before is renamed into the record
// (another user's is renamed beside it, and stays theirs).
#include "updater/staging/updater_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <klib/cksum.h>
#include <klib/error.h>
#include <klib/file.h>
#include <klib/proc.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_mount.h"
#include "updater/shared/updater_payload.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"

namespace {

constexpr const char* kArchive = "hda1.tgz";
constexpr const char* kStagedTar = "KestUpgrade.tar";
constexpr const char* kStagedTgz = "KestUpgrade.tar.gz";
constexpr const char* kSasTool = "sas_fw_upgrade_tool";
constexpr int64_t kDecompressMarginKb = 10240;
constexpr const char* kJournal = UPDT_STAGING_JOURNAL;
// Inside the record: payload on its way between the patch and the volume.
constexpr const char* kIncoming = "incoming";
// How often a name is cleared again when something keeps appearing there.
constexpr int kPlaceAttempts = 8;
// Another user's program puts something at a staged name each time it is
// cleared: the staging fails, and what it changed is put back.
constexpr const char* kNamesTaken =
    "Another program keeps putting files at the names the update uses on the volume. The system can be restarted "
    "safely; stop that program and run the update again.";
// Whether a staged name was lost that way in this run.
bool gNameTaken = false;

// The names a journal line may hold: nothing else is ever acted on.
constexpr const char* kVolumeNames[] = {kStagedTar,
                                        kStagedTgz,
                                        KLIB_CKSUM_LIST,
                                        "KestUpgradePackages",
                                        "KestUpgradeIndexdb.txz",
                                        "KestUpgradeKesthdpackImg.txz",
                                        kSasTool};
constexpr const char* kPatchNames[] = {kArchive, "packages", "indexdb.txz", "kesthdpack_img.txz", kSasTool};

template <size_t N>
bool one_of(const std::string& name, const char* const (&names)[N])
{
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

std::string join(const char* dir, const char* name)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%s/%s", dir, name);
    return buf;
}

const char* volume()
{
    return UPDTRecordVolume();
}

std::string on_volume(const std::string& name)
{
    return join(volume(), name.c_str());
}

int vol()
{
    return UPDTVolumeFd();
}

int rec()
{
    return UPDTRecordFd();
}

std::string in_record(const char* sub, const std::string& name)
{
    return std::string(sub) + "/" + name;
}

using klib::io::exists;
using klib::io::exists_at;

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// A journal step, once its names are known to be ours.
struct Step {
    std::string op;
    std::string from;  // move: the patch's name
    std::string name;  // the volume's name; recover: "keep" or "none"
};

bool parse_step(const std::string& line, Step& step)
{
    std::vector<std::string> w = words(line);
    if (w.size() == 2 && (w[0] == "new" || w[0] == "aside") && one_of(w[1], kVolumeNames)) {
        step = {w[0], {}, w[1]};
        return true;
    }
    if (w.size() == 3 && w[0] == "move" && one_of(w[1], kPatchNames) && one_of(w[2], kVolumeNames)) {
        step = {w[0], w[1], w[2]};
        return true;
    }
    if (w.size() == 2 && w[0] == UPDT_RECOVER_STEP && (w[1] == "keep" || w[1] == "none" || w[1] == "done")) {
        step = {w[0], {}, w[1]};
        return true;
    }
    return false;
}

// Journals `line` before the change it announces, once. Without a record
// (group updates) nothing is journalled and nothing will be undone.
bool journal(const std::string& line)
{
    if (!UPDTRecordActive() || UPDTRecordHas(kJournal, line)) {
        return true;
    }
    return UPDTRecordAppend(kJournal, line) == 0;
}

// Whether the volume's `name` was put there by this run or by an unfinished
// earlier run.
bool staged_by_record(const std::string& name)
{
    // Unreadable, the journal claims nothing: what is there is set aside.
    for (const std::string& line : UPDTRecordLines(kJournal).value_or(std::vector<std::string>{})) {
        Step s;
        if (parse_step(line, s) && (s.op == "new" || s.op == "move") && s.name == name) {
            return true;
        }
    }
    return false;
}

void sync_fd(int fd)
{
    if (fd >= 0) {
        (void)klib::io::retry([fd] { return ::fsync(fd); });
    }
}

// A sub-directory of the record, made on first use.
klib::UniqueFd record_sub(const char* sub)
{
    if (::mkdirat(rec(), sub, 0700) == 0) {
        sync_fd(rec());
    } else if (errno != EEXIST) {
        return klib::UniqueFd{};
    }
    return klib::UniqueFd(
        klib::io::retry([sub] { return ::openat(rec(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// Renames whatever stands at the volume's `name` to a fresh name beside it,
// never following, reading or removing it: it is somebody else's.
bool move_foreign(const std::string& name)
{
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        std::string to;
        int rc = klib::io::move_aside_at(vol(), name.c_str(), klib::io::kMovedTag, &to);
        if (rc == 1) {
            KLOG("%s was not put there by the update: moved to %s", on_volume(name).c_str(),
                 on_volume(to).c_str());
            sync_fd(vol());
            return true;
        }
        if (rc == 0) {
            return true;
        }
    }
    return false;
}

// Before the run puts something at the volume's `name`: whatever of root's
// the volume held there before the record's first run is kept aside in the
// record, once, so that a failure can put it back; what an unfinished run
// put there goes, to be made again; another user's thing, and anything that
// appeared later, is moved out of the way. False (errno set) when the name
// cannot be cleared.
bool make_room(const std::string& name)
{
    struct stat st {};
    if (::fstatat(vol(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    // Another user's thing stays theirs, beside the name: it never enters
    // the record, whose undo could then fail on it and whose removal would
    // take it with it.
    if (st.st_uid != ::geteuid()) {
        return move_foreign(name);
    }
    if (!UPDTRecordActive() || staged_by_record(name)) {
        return klib::io::remove_tree_at(vol(), name.c_str()) == 0;
    }
    klib::UniqueFd aside = record_sub(UPDT_RECORD_ASIDE);
    if (!aside) {
        return false;
    }
    if (exists_at(aside.get(), name.c_str())) {
        return move_foreign(name);
    }
    if (!journal("aside " + name) || klib::io::fsync_at(vol(), name.c_str()) != 0 ||
        ::renameat2(vol(), name.c_str(), aside.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        return errno == ENOENT;
    }
    sync_fd(aside.get());
    sync_fd(vol());
    return true;
}

// Clears the volume's `name` (keeping aside what it held before), then
// journals `step`, the change about to be made there. The order matters:
// once the step is journalled, what stands at the name counts as the run's.
bool prepare(const std::string& name, const std::string& step)
{
    if (!make_room(name)) {
        KLOG("fail to clear %s [%m]", on_volume(name).c_str());
        return false;
    }
    if (!journal(step)) {
        KLOG("fail to record [%s] [%m]", step.c_str());
        return false;
    }
    return true;
}

// Renames `from` in the directory `fromFd` (on the volume's file system) to
// the volume's `name`, clearing the name first and again whenever something
// appears there meanwhile. False (errno set) when it could not be placed.
bool place(int fromFd, const std::string& from, const std::string& name)
{
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        if (!make_room(name)) {
            return false;
        }
        if (klib::io::fsync_at(fromFd, from.c_str()) == 0 &&
            ::renameat2(fromFd, from.c_str(), vol(), name.c_str(), RENAME_NOREPLACE) == 0) {
            sync_fd(vol());
            sync_fd(fromFd);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    gNameTaken = true;
    errno = EEXIST;
    return false;
}

// Commits a file written in the record to the volume's `name`, the same way.
bool commit_to_volume(klib::AtomicFile& file, const std::string& name)
{
    for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
        if (!make_room(name)) {
            return false;
        }
        klib::AtomicFile::Status s = file.commit_new_at(vol(), name.c_str(), 0644);
        if (s == klib::AtomicFile::Status::Ok) {
            return true;
        }
        if (s != klib::AtomicFile::Status::Rename || errno != EEXIST) {
            return false;
        }
    }
    gNameTaken = true;
    errno = EEXIST;
    return false;
}

// A path through which a program started now reaches `name` in the
// directory `dirfd`: through a descriptor the program inherits, so that
// renaming the directory, or planting something at its name, cannot send
// the program anywhere else.
class HeldPath {
public:
    HeldPath(int dirfd, const std::string& name) : fd_(::fcntl(dirfd, F_DUPFD, 3))
    {
        path_ = "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + name;
    }
    [[nodiscard]] bool valid() const { return fd_.valid(); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    klib::UniqueFd fd_;
    std::string path_;
};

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

// Removes what moves of the patch's `from` to the volume's `to`, or back,
// left when cut short, in the patch and in the record.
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
        if (klib::io::fsync_at(fromFd, fromName.c_str()) != 0 ||
            ::renameat2(fromFd, fromName.c_str(), toFd, toName.c_str(), RENAME_NOREPLACE) != 0) {
            return false;
        }
        sync_fd(toFd);
        sync_fd(fromFd);
        return true;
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

bool return_to_patch(const char* sub, const std::string& name, const std::string& patchDir, const std::string& from);

// Moves the patch's `from` to the volume's `to`: straight, on the same file
// system, through the record otherwise. The patch's copy is synced first,
// and so are both directories after.
bool move_to_volume(const char* patchDir, const std::string& from, const std::string& to)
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
        if (!place(patch.get(), from, to)) {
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
    if (!incoming || !place(incoming.get(), to, to)) {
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

// Whether there is room to unpack: free KB above the four sizes plus a
// 10 MB margin; otherwise the compressed archive is staged.
bool room_to_decompress(const UPDTPatchVersion* patch)
{
    if (gRunSettings.alwaysDecompress) {
        return true;
    }
    long long need = patch->extractsize + patch->packageextractsize + patch->indexdbextractsize +
                     patch->kesthdpackimgextractsize;
    if (need < 1) {
        KLOG("Bad parameters %lld", need);
        return false;
    }
    struct statfs st {};
    if (::statfs(volume(), &st) != 0) {
        KLOG("Failed to statfs %s [%m]", volume());
        return false;
    }
    unsigned long long freeKb =
        static_cast<unsigned long long>(st.f_bsize) * static_cast<unsigned long long>(st.f_bavail) / 1024;
    if (freeKb > static_cast<unsigned long long>(need + kDecompressMarginKb - 1)) {
        return true;
    }
    KLOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(need + kDecompressMarginKb), freeKb);
    return false;
}

// The decompression child: xz writes the unfinished archive; its failure
// is logged here.
[[noreturn]] void decompress_child(const std::string& source, const std::string& target, int out)
{
    char cmd[4096];
    std::snprintf(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", source.c_str(), target.c_str());
    const char* const argv[] = {"/usr/bin/xz", "-cd", "--", source.c_str(), nullptr};
    if (UPDTRunArgvTo(argv, out) != 0) {
        KLOG("UPDTExecute(%s) fail.", cmd);
        ::_exit(1);
    }
    ::_exit(0);
}

int progress_of(off_t bytes, int64_t extractKb)
{
    if (extractKb == 0) {
        return 0;
    }
    long long pct = static_cast<long long>(bytes / 1024) * 100 / extractKb;
    return static_cast<int>(0.7 * static_cast<double>(pct));
}

// Waits up to a second for the child to end, waking as soon as it does.
void wait_a_second(int pidfd)
{
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        (void)::poll(&p, 1, 1000);
        return;
    }
    ::sleep(1);
}

// Decompresses `source` into a file of the record, reporting progress once
// a second, and puts it at the volume's `name` only when xz succeeded and
// the file is synced: the name never holds a cut archive. True when it is
// there.
bool decompress(const std::string& source, const std::string& name, int64_t extractKb)
{
    std::string target = on_volume(name);
    klib::AtomicFile out;
    if (out.open_at(rec(), name.c_str()) != klib::AtomicFile::Status::Ok) {
        KLOG("Failed to open file %s [%m]", UPDTRecordPath(name.c_str()).c_str());
        return false;
    }
    pid_t pid = KLIBCProcForkCloseIO();
    if (pid < 0) {
        KLOG("KLIBCProcFork fail" KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        decompress_child(source, target, ::fileno(out.stream()));
    }
    klib::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    off_t last = 0;
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            break;
        }
        if (w < 0 && errno != EINTR) {
            // The child can no longer be waited for: nothing tells us it succeeded.
            return false;
        }
        struct stat st {};
        if (::fstat(::fileno(out.stream()), &st) == 0) {
            last = st.st_size;
        } else {
            KLOG("failed to stat %s, err=%m", target.c_str());
        }
        UPDTSetProgress(UPDT_STAGE_STAGING, progress_of(last, extractKb));
        wait_a_second(pidfd.get());
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return false;
    }
    if (!commit_to_volume(out, name)) {
        KLOG("Failed to put %s in place [%m]", target.c_str());
        return false;
    }
    return true;
}

int fail_staging()
{
    // Said before the rollback: one that cannot put everything back says
    // so instead.
    if (gNameTaken) {
        UPDTSetMessage(kNamesTaken);
    }
    (void)UPDTCleanStaged();
    KLOG("Fail to move/extract hda1 and packages!!");
    return -1;
}

// Whether the volume's `staged` holds what the patch's list names `name`
// (the patch's own copy of a payload that was moved out of it). A payload
// the list does not name counts only when the run's record says it was
// moved, whole, by a rename.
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

// A move across file systems that an interrupted run cut between its two
// steps left the payload in the record: it goes on to the volume's `to`
// (or, failing that, back into the patch), never left where the record's
// end would take it. The callers have cleared that move's leftovers.
void finish_incoming(const char* patchDir, const std::string& from, const std::string& to)
{
    klib::UniqueFd incoming;
    if (!UPDTRecordActive() || !UPDTRecordHas(kJournal, "move " + from + " " + to) || exists(on_volume(to)) ||
        !(incoming = record_sub(kIncoming)) || !exists_at(incoming.get(), to.c_str())) {
        return;
    }
    KLOG("finishing the move of %s/%s that an earlier run began", patchDir, from.c_str());
    if (!place(incoming.get(), to, to) && !return_to_patch(kIncoming, to, patchDir, from)) {
        KLOG("fail to move %s to %s [%m]", UPDTRecordPath(in_record(kIncoming, to).c_str()).c_str(),
             on_volume(to).c_str());
    }
}

// hda1.tgz is no longer in the patch: an earlier run of it moved the
// archive onto the volume, and stopped before its checksum file was
// written, or finished. What the volume holds is checked against the
// patch's own list before it counts as staged.
int stage_moved_archive(const char* patchDir)
{
    finish_incoming(patchDir, kArchive, kStagedTgz);
    std::string moved = on_volume(kStagedTgz);
    bool journalled = UPDTRecordActive() && UPDTRecordHas(kJournal, std::string("move ") + kArchive + " " + kStagedTgz);
    if (!exists(moved)) {
        if (journalled) {
            KLOG("%s/%s was moved to %s, which is gone", patchDir, kArchive, moved.c_str());
            return fail_staging();
        }
        return 0;  // a patch without an archive: nothing to stage
    }
    if (!matches_patch(patchDir, kArchive, moved, journalled)) {
        // A damaged archive this run's record moved goes back into the
        // patch; anything else on the volume is not this patch's.
        return journalled ? fail_staging() : 0;
    }
    KLOG("%s was staged by an earlier run of this patch", moved.c_str());
    if (KLIBCCksumCheckListed(volume(), kStagedTgz) == 0) {
        return 0;
    }
    if (UPDTWriteArchiveChecksum(moved.c_str()) != 0) {
        KLOG("Failed to write checksum of %s under %s", moved.c_str(), volume());
        return fail_staging();
    }
    return 0;
}

// Returns to the remembered working directory on every way out.
class CwdGuard {
public:
    CwdGuard() : fd_(klib::io::open_fd(".", O_RDONLY | O_DIRECTORY)) {}
    ~CwdGuard()
    {
        if (fd_) {
            (void)::fchdir(fd_.get());
        }
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;
    [[nodiscard]] bool valid() const { return fd_.valid(); }
    bool restore() { return ::fchdir(fd_.get()) == 0; }

private:
    klib::UniqueFd fd_;
};

// Removes what cut writers left in the record's directory.
void remove_stale_files()
{
    if (rec() >= 0) {
        klib::AtomicFile::remove_stale_at(rec(), {kStagedTar, KLIB_CKSUM_LIST});
    }
}

}  // namespace

int UPDTStageArchive(const char* patchDir, const UPDTPatchVersion* patch)
{
    clear_move_leftovers(patchDir, kArchive, kStagedTgz);
    remove_stale_files();
    std::string source = join(patchDir, kArchive);
    if (!exists(source)) {
        return stage_moved_archive(patchDir);
    }
    // A damaged archive is never staged: the next boot would install it
    // under a fresh checksum of the damage.
    if (UPDTCheckPayload(patchDir, kArchive) != 0) {
        return fail_staging();
    }
    // An archive an unfinished run unpacked is unpacked again, or moved if
    // the volume has no room for it any more: the volume never holds both.
    if (UPDTRecordActive() && staged_by_record(kStagedTar) && !make_room(kStagedTar)) {
        KLOG("unlink %s fail [%m]", on_volume(kStagedTar).c_str());
        return fail_staging();
    }
    std::string archive;
    if (room_to_decompress(patch)) {
        KLOG("Decompress hda1.tgz to KestUpgrade.tar");
        archive = on_volume(kStagedTar);
        if (!prepare(kStagedTar, std::string("new ") + kStagedTar) ||
            !decompress(source, kStagedTar, patch->extractsize)) {
            return fail_staging();
        }
    } else {
        KLOG("Move hda1.tgz to %s", kStagedTgz);
        archive = on_volume(kStagedTgz);
        if (!prepare(kStagedTgz, std::string("move ") + kArchive + " " + kStagedTgz)) {
            return fail_staging();
        }
        if (!move_to_volume(patchDir, kArchive, kStagedTgz)) {
            return fail_staging();
        }
    }
    if (UPDTWriteArchiveChecksum(archive.c_str()) != 0) {
        KLOG("Failed to write checksum of %s under %s", archive.c_str(), volume());
        // The moved archive is the patch's only copy of hda1.tgz: the
        // clean-up moves it back, so that a rerun finds the patch whole.
        return fail_staging();
    }
    return 0;
}

int UPDTWriteArchiveChecksum(const char* archive)
{
    CwdGuard cwd;
    if (!cwd.valid()) {
        KLOG("Failed to getcwd [%m]");
        return -1;
    }
    std::string path = archive;
    size_t slash = path.rfind('/');
    std::string dir = klib::io::dir_of(path);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (::chdir(dir.c_str()) != 0) {
        KLOG("Failed to chdir [%m]");
        return -1;
    }
    if (KLIBCFileIsRegular(archive) != 1) {
        KLOG("%s not exists!", archive);
        return -1;
    }
    FILE* out = KLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), nullptr);
    if (out == nullptr) {
        KLOG("cksum popen failed!");
        return -1;
    }
    char line[512] = {};
    std::string last;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        last = line;
    }
    int status = KLIBCProcPclose(out);
    if (last.empty() || status != 0) {
        // No line, or a tool that failed: nothing trustworthy to record.
        KLOG("Failed to calculate checksum of %s", archive);
        return -1;
    }
    int64_t offset = -1;
    int64_t sum = 0;
    int64_t size = 0;
    if (KLIBCCksumSample(archive, &offset, &sum, &size) != 0) {
        KLOG("Failed to calculate checksum of %s", archive);
        return -1;
    }
    std::string listPath = join(dir.c_str(), KLIB_CKSUM_LIST);
    char entry[256];
    int n = std::snprintf(entry, sizeof entry, "%s %ld %ld\n", last.c_str(), static_cast<long>(offset + size),
                          static_cast<long>(sum));
    // The list is written in the record and put at its name whole, never
    // rewritten in place: a cut write would leave the next boot a list that
    // refuses the archive, or none.
    bool onVolume = UPDTRecordActive() && dir == volume();
    klib::AtomicFile list;
    klib::AtomicFile::Status opened =
        onVolume ? list.open_at(rec(), KLIB_CKSUM_LIST) : list.open(listPath.c_str());
    if ((onVolume && !prepare(KLIB_CKSUM_LIST, std::string("new ") + KLIB_CKSUM_LIST)) ||
        opened != klib::AtomicFile::Status::Ok) {
        KLOG("Failed to open file %s", listPath.c_str());
        return -1;
    }
    // A line cut to the buffer, or one that did not reach the disk, would
    // make the next boot refuse the archive: fail here instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof entry ||
        std::fwrite(entry, 1, static_cast<size_t>(n), list.stream()) != static_cast<size_t>(n)) {
        KLOG("writing unequal bytes to file");
        return -1;
    }
    if (!(onVolume ? commit_to_volume(list, KLIB_CKSUM_LIST)
                   : list.commit_own(0644) == klib::AtomicFile::Status::Ok)) {
        KLOG("Failed to put %s in place [%m]", listPath.c_str());
        return -1;
    }
    if (!cwd.restore()) {
        KLOG("Failed to chdir back to %s [%m]", dir.c_str());
        return -1;
    }
    KLOG("checksum of %s is written", archive);
    return 0;
}

namespace {

bool undo_move(const Step& s);

// Moves the patch's `from` to the volume's `to`. A payload an unfinished
// run of the patch already moved is checked against the patch's list
// instead. False (logged by the caller) when it did not get there, or
// turned out not to be the patch's.
bool move_payload(const char* patchDir, const char* from, const char* to)
{
    clear_move_leftovers(patchDir, from, to);
    std::string source = join(patchDir, from);
    std::string target = on_volume(to);
    std::string move = std::string("move ") + from + " " + to;
    if (!exists(source)) {
        finish_incoming(patchDir, from, to);
    }
    if (!exists(source)) {
        bool journalled = UPDTRecordActive() && UPDTRecordHas(kJournal, move);
        if (journalled && exists(target) && !matches_patch(patchDir, from, target, true)) {
            // Not staged after all: the patch gets its payload back.
            (void)undo_move(Step{"move", from, to});
            return false;
        }
        return true;
    }
    return prepare(to, move) && move_to_volume(patchDir, from, to);
}

// An upgrade volume that other users may write to (the shared /tmp of a
// group update on an eMMC model): names there may be planted by anyone.
bool shared_volume()
{
    struct stat st {};
    return ::stat(volume(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// Whether a name on the upgrade volume may be removed: on a shared volume
// only what this system made itself (in a sticky directory nobody else can
// replace it).
bool ours_to_remove(const std::string& path)
{
    struct stat st {};
    return !shared_volume() || (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid());
}

// The staging of a run without a record (a group update): the tool is
// copied or moved into a private directory made on the volume (same file
// system), and from there renamed to its name in one step that never
// replaces anything, so that no command ever works through a name someone
// else may have planted. A name held by someone else's file stays as it
// is; the staging then fails.
bool stage_sas_tool_privately(const std::string& source, const std::string& target, bool copy)
{
    std::string privateDir = join(volume(), ".sas_fw_upgrade_tool.XXXXXX");
    if (::mkdtemp(privateDir.data()) == nullptr) {
        KLOG("Failed to create a private directory in %s [%m]", volume());
        return false;
    }
    std::string staged = join(privateDir.c_str(), kSasTool);
    const char* const move[] = {"/bin/mv", "-f", "--", source.c_str(), staged.c_str(), nullptr};
    const char* const cp[] = {"/bin/cp", "-rf", "--", source.c_str(), staged.c_str(), nullptr};
    const char* const* argv = copy ? cp : move;
    bool ok = UPDTExecuteArgv(argv) == 0;
    if (!ok) {
        KLOG("%s fail.", UPDTCommandText(argv).c_str());
    }
    if (ok && exists(target)) {
        if (!ours_to_remove(target)) {
            KLOG("%s is not ours, left as it is", target.c_str());
        } else if (KLIBCProcRun("/bin/rm", "-rf", target.c_str()) != 0) {
            KLOG("remove %s fail [%m]", target.c_str());
        }
    }
    if (ok && ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        KLOG("Failed to move %s to %s [%m]", staged.c_str(), target.c_str());
        ok = false;
        if (!copy) {
            (void)::rename(staged.c_str(), source.c_str());
        }
    }
    if (KLIBCProcRun("/bin/rm", "-rf", privateDir.c_str()) != 0) {
        KLOG("remove %s fail [%m]", privateDir.c_str());
    }
    return ok;
}

void stage_sas_tool(const char* patchDir, bool copy)
{
    std::string source = join(patchDir, kSasTool);
    if (::access(source.c_str(), X_OK) != 0) {
        return;
    }
    std::string target = on_volume(kSasTool);
    const char* const move[] = {"/bin/mv", "-f", "--", source.c_str(), target.c_str(), nullptr};
    const char* const cp[] = {"/bin/cp", "-rf", "--", source.c_str(), target.c_str(), nullptr};
    const char* const* argv = copy ? cp : move;
    if (!UPDTRecordActive()) {
        if (!stage_sas_tool_privately(source, target, copy)) {
            KLOG("%s fail.", UPDTCommandText(argv).c_str());
        }
        return;
    }
    if (!copy) {
        if (!move_payload(patchDir, kSasTool, kSasTool)) {
            KLOG("%s fail.", UPDTCommandText(argv).c_str());
        }
        return;
    }
    // The copy is made in the record, where nobody else can put anything,
    // then renamed onto its name; the patch keeps its own.
    klib::UniqueFd incoming = record_sub(kIncoming);
    bool ok = incoming && klib::io::remove_tree_at(incoming.get(), kSasTool) == 0 &&
              prepare(kSasTool, std::string("new ") + kSasTool);
    if (ok) {
        HeldPath held(incoming.get(), kSasTool);
        const char* const cpIn[] = {"/bin/cp", "-rf", "--", source.c_str(), held.path().c_str(), nullptr};
        ok = held.valid() && UPDTRunArgv(cpIn) == 0 && klib::io::sync_tree(held.path()) == 0 &&
             place(incoming.get(), kSasTool, kSasTool);
    }
    if (!ok) {
        KLOG("%s fail.", UPDTCommandText(argv).c_str());
    }
}

// Puts the record's `sub`/`name` at the patch's `from`. True when it is
// there.
bool return_to_patch(const char* sub, const std::string& name, const std::string& patchDir, const std::string& from)
{
    klib::UniqueFd dir = record_sub(sub);
    klib::UniqueFd patch = klib::io::open_fd(patchDir.c_str(), O_RDONLY | O_DIRECTORY);
    return dir && patch &&
           move_durably(dir.get(), name, UPDTRecordPath(in_record(sub, name).c_str()), patch.get(), from,
                        join(patchDir.c_str(), from.c_str()));
}

// Undoes a move of the patch's `from` to the volume's `to`. The payload
// goes back only into the patch it came from, and only when it still
// matches that patch's own list; a payload whose patch is gone, or that
// the patch holds again, is not kept.
bool undo_move(const Step& s)
{
    const std::string& patchDir = UPDTRecordPatchDir();
    clear_move_leftovers(patchDir, s.from, s.name);
    klib::UniqueFd incoming = record_sub(kIncoming);
    if (!incoming) {
        return false;
    }
    // The payload is taken into the record first, where it is checked
    // without anybody else being able to swap it.
    if (exists_at(vol(), s.name.c_str())) {
        struct stat st {};
        if (::fstatat(vol(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid()) {
            return move_foreign(s.name);
        }
        (void)klib::io::remove_tree_at(incoming.get(), s.name.c_str());
        if (klib::io::fsync_at(vol(), s.name.c_str()) != 0 ||
            ::renameat2(vol(), s.name.c_str(), incoming.get(), s.name.c_str(), RENAME_NOREPLACE) != 0) {
            return false;
        }
        sync_fd(incoming.get());
        sync_fd(vol());
    }
    if (!exists_at(incoming.get(), s.name.c_str())) {
        return true;
    }
    HeldPath held(incoming.get(), s.name);
    std::string source = join(patchDir.c_str(), s.from.c_str());
    bool samePatch = UPDTPatchIdentity(patchDir.c_str()) == UPDTRecordPatchIdentity();
    const char* why = nullptr;
    if (!samePatch) {
        why = "the patch it came from is no longer there";
    } else if (exists(source)) {
        why = "the patch holds it again";
    } else if (!held.valid() || !matches_patch(patchDir.c_str(), s.from.c_str(), held.path(), true)) {
        why = "it does not match the patch's list";
    }
    if (why != nullptr) {
        KLOG("not moving %s back into %s: %s", on_volume(s.name).c_str(), patchDir.c_str(), why);
        return klib::io::remove_tree_at(incoming.get(), s.name.c_str()) == 0;
    }
    return return_to_patch(kIncoming, s.name, patchDir, s.from);
}

// Undoes one journalled step; false when it could not be undone.
bool undo(const Step& s)
{
    if (s.op == "new") {
        klib::UniqueFd incoming = record_sub(kIncoming);
        if (incoming) {
            (void)klib::io::remove_tree_at(incoming.get(), s.name.c_str());
        }
        struct stat st {};
        if (::fstatat(vol(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT;
        }
        if (st.st_uid != ::geteuid()) {
            return move_foreign(s.name);  // not what the run made
        }
        if (klib::io::remove_tree_at(vol(), s.name.c_str()) != 0) {
            KLOG("unlink %s fail [%m]", on_volume(s.name).c_str());
            return false;
        }
        sync_fd(vol());
        return true;
    }
    if (s.op == "move") {
        return undo_move(s);
    }
    if (s.op == "aside") {
        klib::UniqueFd aside = record_sub(UPDT_RECORD_ASIDE);
        if (!aside) {
            return false;
        }
        if (!exists_at(aside.get(), s.name.c_str())) {
            return true;
        }
        for (int attempt = 0; attempt < kPlaceAttempts; ++attempt) {
            if (exists_at(vol(), s.name.c_str()) && !move_foreign(s.name)) {
                return false;
            }
            if (klib::io::fsync_at(aside.get(), s.name.c_str()) == 0 &&
                ::renameat2(aside.get(), s.name.c_str(), vol(), s.name.c_str(), RENAME_NOREPLACE) == 0) {
                sync_fd(vol());
                sync_fd(aside.get());
                return true;
            }
            if (errno != EEXIST) {
                return false;
            }
        }
        return false;
    }
    if (s.op == UPDT_RECOVER_STEP) {
        // "done" only says the new one was in place; its "keep" or "none"
        // before it says what to put back.
        return s.name == "done" || UPDTUndoRecoverPatch(s.name == "keep") == 0;
    }
    return false;
}

}  // namespace

void UPDTStageExtras(const char* patchDir)
{
    const char* const extras[][2] = {{"packages", "KestUpgradePackages"},
                                     {"indexdb.txz", "KestUpgradeIndexdb.txz"},
                                     {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"}};
    for (const auto& [from, to] : extras) {
        if (!move_payload(patchDir, from, to)) {
            KLOG("mv %s to %s/%s fail.", from, volume(), to);
        }
    }
    stage_sas_tool(patchDir, false);
}

void UPDTCopySasTool(const char* patchDir)
{
    stage_sas_tool(patchDir, true);
}

bool UPDTRecoverPatchAside()
{
    return UPDTRecordHas(kJournal, std::string(UPDT_RECOVER_STEP) + " keep");
}

bool UPDTStagedSystemLeft()
{
    if (!UPDTRecordActive()) {
        return false;
    }
    std::optional<std::vector<std::string>> lines = UPDTRecordLines(kJournal);
    if (!lines) {
        return true;
    }
    for (const std::string& line : *lines) {
        Step s;
        if (parse_step(line, s) && (s.op == "new" || s.op == "move") &&
            (s.name == kStagedTar || s.name == kStagedTgz || s.name == KLIB_CKSUM_LIST) &&
            exists_at(vol(), s.name.c_str())) {
            return true;
        }
    }
    return false;
}

int UPDTCleanStaged()
{
    if (!UPDTRecordActive()) {
        return 0;  // nothing was staged under a record: nothing of ours to remove
    }
    if (UPDTRecordDamaged()) {
        return -1;
    }
    // The latest step first; each one retired once undone, so that a step is
    // never undone twice: undoing "new X" a second time would remove what
    // undoing "aside X" had put back.
    std::optional<std::vector<std::string>> journal = UPDTRecordLines(kJournal);
    if (!journal) {
        return -1;  // kept whole, with all it holds, for the next run
    }
    std::vector<std::string>& lines = *journal;
    while (!lines.empty()) {
        Step s;
        if (!parse_step(lines.back(), s)) {
            KLOG("refusing the staging step [%s]: not one of the update's", lines.back().c_str());
        } else if (!undo(s)) {
            KLOG("fail to undo [%s] of the staging", lines.back().c_str());
            return -1;
        }
        lines.pop_back();
        std::string rest;
        for (const std::string& l : lines) {
            rest += l + "\n";
        }
        if ((lines.empty() ? UPDTRecordRemove(kJournal) : UPDTRecordWrite(kJournal, rest)) != 0) {
            KLOG("fail to record the undone staging in %s [%m]", UPDTRecordPath(kJournal).c_str());
            return -1;
        }
    }
    remove_stale_files();
    if (UPDTRecordRemove(kIncoming) != 0 || UPDTRecordRemove(UPDT_RECORD_ASIDE) != 0) {
        KLOG("fail to clear %s [%m]", UPDTRecordDir().c_str());
        return -1;
    }
    return 0;
}
