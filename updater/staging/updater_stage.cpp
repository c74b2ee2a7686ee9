// Staging the patch on the upgrade volume, where the next boot installs it,
// and the recover patch on the system partition.
//
// What staging does to the upgrade volume is journalled in the run's record
// before it is done ("staged": "new <name>", "move <patch name> <name>",
// "aside <name>", "recover"), so that a run cut anywhere can be finished by
// a rerun, which recognises what was already staged, or undone by a run
// that fails: what was moved out of the patch goes back into it, what was
// made goes, and what the volume held before under a staged name comes
// back from where it was kept aside.
#include "updater/staging/updater_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
// The staging journal in the run's record.
constexpr const char* kJournal = "staged";

// Names of the patch directory that never belong to the recover patch.
constexpr char gNonSystemPatchFiles[7][256] = {
    "hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest", "Kestrune.sig", "RedBoot.msys",
    "sas_fw_upgrade_tool",
};

std::string join(const char* dir, const char* name)
{
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%s/%s", dir, name);
    return buf;
}

const char* volume()
{
    return gRunSettings.szUpgradeVolume;
}

std::string on_volume(const std::string& name)
{
    return join(volume(), name.c_str());
}

using klib::io::exists;

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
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
// earlier run of the patch.
bool staged_by_record(const std::string& name)
{
    for (const std::string& line : UPDTRecordLines(kJournal)) {
        std::vector<std::string> w = words(line);
        if ((w.size() == 2 && w[0] == "new" && w[1] == name) || (w.size() == 3 && w[0] == "move" && w[2] == name)) {
            return true;
        }
    }
    return false;
}

// Syncs a file, or a directory and everything in it: what is renamed onto a
// name the next boot trusts must be on the disk before the name is.
bool sync_tree(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        klib::UniqueDir d(::opendir(path.c_str()));
        if (!d) {
            return false;
        }
        while (struct dirent* e = ::readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                !sync_tree(join(path.c_str(), e->d_name))) {
                return false;
            }
        }
    } else if (!S_ISREG(st.st_mode)) {
        return true;
    }
    klib::UniqueFd fd = klib::io::open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW);
    return fd && ::fsync(fd.get()) == 0;
}

// Makes the renames between the patch directory and the volume durable.
void sync_dirs(const char* patchDir)
{
    (void)klib::io::fsync_dir(volume());
    if (patchDir != nullptr) {
        (void)klib::io::fsync_dir(patchDir);
    }
}

int remove_path(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISDIR(st.st_mode)) {
        return KLIBCProcRun("/bin/rm", "-rf", path.c_str()) == 0 ? 0 : -1;
    }
    return ::unlink(path.c_str());
}

// Before the run puts something at the volume's `name`: whatever the volume
// held there before the first run of the patch is kept aside in the record,
// once, so that a failure can put it back; what an unfinished run of the
// patch put there goes, to be made again. False (errno set) when the name
// cannot be cleared.
bool make_room(const std::string& name)
{
    std::string target = on_volume(name);
    std::string aside = UPDTRecordAsideDir() + "/" + name;
    if (!UPDTRecordActive() || !exists(target)) {
        return true;
    }
    if (staged_by_record(name) || exists(aside)) {
        return remove_path(target) == 0;
    }
    std::string parent = klib::io::dir_of(UPDTRecordAsideDir());
    if ((::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::mkdir(UPDTRecordAsideDir().c_str(), 0700) != 0 && errno != EEXIST)) {
        return false;
    }
    if (!journal("aside " + name) || ::rename(target.c_str(), aside.c_str()) != 0) {
        return false;
    }
    (void)klib::io::fsync_dir(UPDTRecordAsideDir().c_str());
    (void)klib::io::fsync_dir(volume());
    return true;
}

// Puts `from` at `to`: a rename on the same file system, the move command
// across file systems.
bool move_path(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    const char* const argv[] = {"/bin/mv", "-f", "--", from.c_str(), to.c_str(), nullptr};
    if (UPDTRunArgv(argv) != 0) {
        KLOG("UPDTExecute(%s) fail.", UPDTCommandText(argv).c_str());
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

// Decompresses `source` into a temporary file beside `target`, reporting
// progress once a second, and puts it at `target` only when xz succeeded
// and the file is synced: the target never holds a cut archive. True when
// it is there.
bool decompress(const std::string& source, const std::string& target, int64_t extractKb)
{
    klib::AtomicFile out;
    if (out.open(target.c_str()) != klib::AtomicFile::Status::Ok) {
        KLOG("UPDTExecute(/usr/bin/xz -cd %s > %s) fail.", source.c_str(), target.c_str());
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
    if (out.commit_own(0644) != klib::AtomicFile::Status::Ok) {
        KLOG("UPDTExecute(/usr/bin/xz -cd %s > %s) fail.", source.c_str(), target.c_str());
        return false;
    }
    return true;
}

int fail_staging()
{
    UPDTCleanStaged();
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

// hda1.tgz is no longer in the patch: an earlier run of it moved the
// archive onto the volume, and stopped before its checksum file was
// written, or finished. What the volume holds is checked against the
// patch's own list before it counts as staged.
int stage_moved_archive(const char* patchDir)
{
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

}  // namespace

int UPDTStageArchive(const char* patchDir, const UPDTPatchVersion* patch)
{
    klib::AtomicFile::remove_stale(volume(), {kStagedTar, KLIB_CKSUM_LIST});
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
    if (UPDTRecordActive() && UPDTRecordHas(kJournal, std::string("new ") + kStagedTar) &&
        remove_path(on_volume(kStagedTar)) != 0) {
        KLOG("unlink %s fail [%m]", on_volume(kStagedTar).c_str());
        return fail_staging();
    }
    std::string archive;
    if (room_to_decompress(patch)) {
        KLOG("Decompress hda1.tgz to KestUpgrade.tar");
        archive = on_volume(kStagedTar);
        if (!make_room(kStagedTar) || !journal(std::string("new ") + kStagedTar) ||
            !decompress(source, archive, patch->extractsize)) {
            return fail_staging();
        }
    } else {
        KLOG("Move hda1.tgz to %s", kStagedTgz);
        archive = on_volume(kStagedTgz);
        const char* const argv[] = {"/bin/mv", "-f", "--", source.c_str(), archive.c_str(), nullptr};
        if (!make_room(kStagedTgz) || !journal(std::string("move ") + kArchive + " " + kStagedTgz) ||
            !sync_tree(source) || UPDTRunArgv(argv) != 0) {
            KLOG("UPDTExecute(%s) fail.", UPDTCommandText(argv).c_str());
            return fail_staging();
        }
        sync_dirs(patchDir);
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
    // The list is replaced whole, never rewritten in place: a cut write
    // would leave the next boot a list that refuses the archive, or none.
    klib::AtomicFile list;
    if (!make_room(KLIB_CKSUM_LIST) || !journal(std::string("new ") + KLIB_CKSUM_LIST) ||
        list.open(listPath.c_str()) != klib::AtomicFile::Status::Ok) {
        KLOG("Failed to open file %s", listPath.c_str());
        return -1;
    }
    // A line cut to the buffer, or one that did not reach the disk, would
    // make the next boot refuse the archive: fail here instead.
    if (n < 0 || static_cast<size_t>(n) >= sizeof entry ||
        std::fwrite(entry, 1, static_cast<size_t>(n), list.stream()) != static_cast<size_t>(n) ||
        list.commit_own(0644) != klib::AtomicFile::Status::Ok) {
        KLOG("writing unequal bytes to file");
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

// Moves the patch's `from` to the volume's `to`, logging `failure` (with the
// volume) when it fails. A payload an unfinished run of the patch already
// moved is checked against the patch's list instead.
void move_payload(const char* patchDir, const char* from, const char* to, const char* failure)
{
    std::string source = join(patchDir, from);
    std::string target = on_volume(to);
    std::string move = std::string("move ") + from + " " + to;
    if (!exists(source)) {
        bool journalled = UPDTRecordActive() && UPDTRecordHas(kJournal, move);
        if (journalled && exists(target) && !matches_patch(patchDir, from, target, true)) {
            // Not staged after all: the patch gets its payload back.
            (void)move_path(target, source);
            sync_dirs(patchDir);
            KLOG("%s%s/%s fail.", failure, volume(), to);
        }
        return;
    }
    const char* const argv[] = {"/bin/mv", "-f", "--", source.c_str(), target.c_str(), nullptr};
    if (!make_room(to) || !journal(move) || !sync_tree(source) || UPDTExecuteArgv(argv) != 0) {
        KLOG("%s%s/%s fail.", failure, volume(), to);
    }
    sync_dirs(patchDir);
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

// The staging on a shared volume: the tool is copied or moved into a
// private directory made there (same file system), and from there renamed
// to its name in one step that never replaces anything, so that no command
// ever works through a name someone else may have planted. A name held by
// someone else's file stays as it is; the staging then fails.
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
            (void)move_path(staged, source);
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
    if (shared_volume()) {
        // The tool was not put at its name (someone else's entry holds it):
        // whatever runs the staged tool would run theirs.
        if (!stage_sas_tool_privately(source, target, copy)) {
            KLOG("%s fail.", UPDTCommandText(argv).c_str());
        }
        return;
    }
    // The volume's earlier tool is kept aside while the run may still fail;
    // without a record (a group update) it is removed as before.
    if (exists(target) && ((UPDTRecordActive() && !make_room(kSasTool)) ||
                           (!UPDTRecordActive() && KLIBCProcRun("/bin/rm", "-rf", target.c_str()) != 0))) {
        KLOG("remove %s fail [%m]", target.c_str());
    }
    std::string intent = copy ? std::string("new ") + kSasTool : std::string("move ") + kSasTool + " " + kSasTool;
    if (!journal(intent) || !sync_tree(source) || UPDTExecuteArgv(argv) != 0) {
        KLOG("%s fail.", UPDTCommandText(argv).c_str());
    }
    if (copy) {
        (void)sync_tree(target);
    }
    sync_dirs(patchDir);
}

// Undoes one journalled step; false when it could not be undone.
bool undo(const std::vector<std::string>& w, const char* patchDir)
{
    if (w.size() == 2 && w[0] == "new") {
        std::string path = on_volume(w[1]);
        if (remove_path(path) != 0) {
            KLOG("unlink %s fail [%m]", path.c_str());
            return false;
        }
        return true;
    }
    if (w.size() == 3 && w[0] == "move") {
        std::string staged = on_volume(w[2]);
        std::string source = join(patchDir, w[1].c_str());
        if (!exists(staged)) {
            return true;
        }
        // Both there: a move across file systems was cut before it removed
        // its source, which is whole.
        if (exists(source)) {
            return remove_path(staged) == 0;
        }
        return move_path(staged, source);
    }
    if (w.size() == 2 && w[0] == "aside") {
        std::string aside = UPDTRecordAsideDir() + "/" + w[1];
        if (!exists(aside)) {
            return true;
        }
        return remove_path(on_volume(w[1])) == 0 && move_path(aside, on_volume(w[1]));
    }
    if (w.size() == 1 && w[0] == "recover") {
        return UPDTCleanRecoverBuilds() == 0;
    }
    return false;
}

}  // namespace

void UPDTStageExtras(const char* patchDir)
{
    move_payload(patchDir, "packages", "KestUpgradePackages", "mv packages to ");
    move_payload(patchDir, "indexdb.txz", "KestUpgradeIndexdb.txz", "mv indexdb.txz to ");
    move_payload(patchDir, "kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz", "mv kesthdpack_img.txz to ");
    stage_sas_tool(patchDir, false);
}

void UPDTCopySasTool(const char* patchDir)
{
    stage_sas_tool(patchDir, true);
}

void UPDTCleanStaged()
{
    if (!UPDTRecordActive()) {
        return;  // nothing was staged under a record: nothing of ours to remove
    }
    const std::string& patchDir = UPDTRecordPatchDir();
    std::vector<std::string> lines = UPDTRecordLines(kJournal);
    bool undone = true;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!undo(words(*it), patchDir.c_str())) {
            KLOG("fail to undo [%s] of the staging", it->c_str());
            undone = false;
        }
    }
    sync_dirs(patchDir.c_str());
    klib::AtomicFile::remove_stale(volume(), {kStagedTar, KLIB_CKSUM_LIST});
    // Undone, the journal describes nothing any more: a later run must not
    // take what the volume holds now for something it staged.
    if (undone) {
        (void)::unlink(UPDTRecordPath(kJournal).c_str());
    }
}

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

namespace {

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

// Where a new recover patch is built, beside the one in use.
constexpr const char* kRecoverBuildPrefix = ".patch.new.";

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
        std::string path = join(parent.c_str(), e->d_name);
        if (KLIBCProcRun("/bin/rm", "-rf", path.c_str()) != 0) {
            KLOG("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", path.c_str(), -1);
        }
    }
}

// Copies the recover patch files into `dir` with their lines of the
// patch's checksum list in dir's checksum.kest, made as a plain create
// makes it (0644 less the umask), and syncs them.
bool copy_recover_files(char (*files)[UPDT_PATCH_SLOT], int count, const std::string& dir)
{
    std::string listPath = join(dir.c_str(), KLIB_CKSUM_LIST);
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
    if (::fsync(sums.get()) != 0 || ::syncfs(sums.get()) != 0 || sums.close() != 0) {
        KLOG("failed to update recover patch checksum");
        return false;
    }
    return true;
}

// Puts the new recover patch `fresh` at `target` in one step. Afterwards
// `fresh` names the earlier one, if there was any. True on success.
bool swap_into_place(const std::string& fresh, const char* target)
{
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target, RENAME_EXCHANGE) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return ::rename(fresh.c_str(), target) == 0;  // the first recover patch
    }
    if (errno != EINVAL) {
        return false;
    }
    // A file system without the exchange: the earlier patch steps aside for
    // the time of two renames, and comes back if the second one fails.
    std::string aside = fresh + ".old";
    if (::rename(target, aside.c_str()) != 0) {
        return false;
    }
    if (::rename(fresh.c_str(), target) != 0) {
        (void)::rename(aside.c_str(), target);
        return false;
    }
    return ::rename(aside.c_str(), fresh.c_str()) == 0 || KLIBCProcRun("/bin/rm", "-rf", aside.c_str()) == 0;
}

int fail_backup(const char* target)
{
    KLOG("fail to back up image to %s", target);
    UPDTUmount(UPDT_TMP_ROOT);
    return -1;
}

}  // namespace

int UPDTBackupRecoverPatch(const char* /*patchDir*/)
{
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
    char target[1024];
    std::snprintf(target, sizeof target, "%s%s", UPDT_TMP_ROOT, UPDT_RECOVER_PATCH_DIR);
    if (!check_recover_space(files, count)) {
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }

    // The new recover patch is built beside the earlier one, which stays
    // whole and verifiable until the new one is complete and on the disk.
    // The record notes the build first: a run that fails, whenever that
    // is, removes what a cut build left.
    std::string parent = klib::io::dir_of(target);
    int rc = journal("recover") ? KLIBCProcRun("/bin/mkdir", "-p", "-m", "0755", parent.c_str()) : -1;
    std::string fresh = join(parent.c_str(), kRecoverBuildPrefix) + "XXXXXX";
    if (rc == 0) {
        remove_stale_builds(parent);
        rc = ::mkdtemp(fresh.data()) != nullptr && ::chmod(fresh.c_str(), 0755) == 0 ? 0 : -1;
    }
    if (rc != 0) {
        KLOG("fail to create kest boot folder (%s). WEXITSTATUS()=%d", target, rc);
        KLOG("fail to make kest boot folder (%s).", target);
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    if (!copy_recover_files(files, count, fresh)) {
        (void)KLIBCProcRun("/bin/rm", "-rf", fresh.c_str());
        return fail_backup(target);
    }
    if (!sync_tree(fresh) || !swap_into_place(fresh, target)) {
        KLOG("failed to update recover patch checksum");
        (void)KLIBCProcRun("/bin/rm", "-rf", fresh.c_str());
        return fail_backup(target);
    }
    (void)klib::io::fsync_dir(parent.c_str());
    // `fresh` now holds the earlier recover patch, if there was one.
    if (exists(fresh) && (rc = KLIBCProcRun("/bin/rm", "-rf", fresh.c_str())) != 0) {
        KLOG("fail to clear kest boot folder (%s). WEXITSTATUS()=%d", fresh.c_str(), rc);
    }
    KLOG("successfully backup image for System Migration in path (%s).", target);
    UPDTUmount(UPDT_TMP_ROOT);
    return 0;
}

int UPDTCleanRecoverBuilds()
{
    if (UPDTMountSystemPartition() != 0) {
        KLOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
        UPDTUmount(UPDT_TMP_ROOT);
        return -1;
    }
    remove_stale_builds(klib::io::dir_of(std::string(UPDT_TMP_ROOT) + UPDT_RECOVER_PATCH_DIR));
    UPDTUmount(UPDT_TMP_ROOT);
    return 0;
}
