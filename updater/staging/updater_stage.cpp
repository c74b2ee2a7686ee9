// Staging the patch on the upgrade volume, where the next boot installs it:
// the archive, unpacked or moved by the space rule, with its checksum file,
// and the payload beside it. Each change is journalled before it is made
// (updater_stage_journal.cpp) and made at the volume's names only as
// updater_stage_place.cpp makes them, so that a run cut anywhere can be
// finished by a rerun, which recognises what was already staged, or undone
// by a run that fails (updater_stage_undo.cpp).
#include "updater/staging/updater_stage.h"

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
#include <string>

#include <klib/cksum.h>
#include <klib/error.h>
#include <klib/file.h>
#include <klib/proc.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_payload.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"
#include "updater/staging/updater_stage_internal.h"

namespace updt::stage {

Staging& this_staging()
{
    // One per process, as the run's record is.
    static Staging staging;
    return staging;
}

namespace {

constexpr int64_t kDecompressMarginKb = 10240;
// Another user's program puts something at a staged name each time it is
// cleared: the staging fails, and what it changed is put back.
constexpr const char* kNamesTaken =
    "Another program keeps putting files at the names the update uses on the volume. The system can be restarted "
    "safely; stop that program and run the update again.";

using klib::io::exists;
using klib::io::exists_at;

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
bool decompress(Staging& staging, const std::string& source, const std::string& name, int64_t extractKb)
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
    if (!commit_to_volume(staging, out, name)) {
        KLOG("Failed to put %s in place [%m]", target.c_str());
        return false;
    }
    return true;
}

int fail_staging(const Staging& staging)
{
    // Said before the rollback: one that cannot put everything back says
    // so instead.
    if (staging.nameTaken) {
        UPDTSetMessage(kNamesTaken);
    }
    (void)UPDTCleanStaged();
    KLOG("Fail to move/extract hda1 and packages!!");
    return -1;
}

// A move across file systems that an interrupted run cut between its two
// steps left the payload in the record: it goes on to the volume's `to`
// (or, failing that, back into the patch), never left where the record's
// end would take it. The callers have cleared that move's leftovers.
void finish_incoming(Staging& staging, const char* patchDir, const std::string& from, const std::string& to)
{
    klib::UniqueFd incoming;
    if (!journalled(Step::moved(from, to)) || exists(on_volume(to)) ||
        !(incoming = record_sub(kIncoming)) || !exists_at(incoming.get(), to.c_str())) {
        return;
    }
    KLOG("finishing the move of %s/%s that an earlier run began", patchDir, from.c_str());
    if (!place(staging, incoming.get(), to, to) && !return_to_patch(kIncoming, to, patchDir, from)) {
        KLOG("fail to move %s to %s [%m]", UPDTRecordPath(in_record(kIncoming, to).c_str()).c_str(),
             on_volume(to).c_str());
    }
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

int write_archive_checksum(Staging& staging, const char* archive)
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
    if ((onVolume && !prepare(KLIB_CKSUM_LIST, Step::made(KLIB_CKSUM_LIST))) ||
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
    if (!(onVolume ? commit_to_volume(staging, list, KLIB_CKSUM_LIST)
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

// hda1.tgz is no longer in the patch: an earlier run of it moved the
// archive onto the volume, and stopped before its checksum file was
// written, or finished. What the volume holds is checked against the
// patch's own list before it counts as staged.
int stage_moved_archive(Staging& staging, const char* patchDir)
{
    finish_incoming(staging, patchDir, kArchive, kStagedTgz);
    std::string moved = on_volume(kStagedTgz);
    bool recorded = journalled(Step::moved(kArchive, kStagedTgz));
    if (!exists(moved)) {
        if (recorded) {
            KLOG("%s/%s was moved to %s, which is gone", patchDir, kArchive, moved.c_str());
            return fail_staging(staging);
        }
        return 0;  // a patch without an archive: nothing to stage
    }
    if (!matches_patch(patchDir, kArchive, moved, recorded)) {
        // A damaged archive this run's record moved goes back into the
        // patch; anything else on the volume is not this patch's.
        return recorded ? fail_staging(staging) : 0;
    }
    KLOG("%s was staged by an earlier run of this patch", moved.c_str());
    if (KLIBCCksumCheckListed(volume(), kStagedTgz) == 0) {
        return 0;
    }
    if (write_archive_checksum(staging, moved.c_str()) != 0) {
        KLOG("Failed to write checksum of %s under %s", moved.c_str(), volume());
        return fail_staging(staging);
    }
    return 0;
}

int stage_archive(Staging& staging, const char* patchDir, const UPDTPatchVersion* patch)
{
    clear_move_leftovers(patchDir, kArchive, kStagedTgz);
    remove_stale_files();
    std::string source = join(patchDir, kArchive);
    if (!exists(source)) {
        return stage_moved_archive(staging, patchDir);
    }
    // A damaged archive is never staged: the next boot would install it
    // under a fresh checksum of the damage.
    if (UPDTCheckPayload(patchDir, kArchive) != 0) {
        return fail_staging(staging);
    }
    // An archive an unfinished run unpacked is unpacked again, or moved if
    // the volume has no room for it any more: the volume never holds both.
    if (UPDTRecordActive() && staged_by_record(kStagedTar) && !make_room(kStagedTar)) {
        KLOG("unlink %s fail [%m]", on_volume(kStagedTar).c_str());
        return fail_staging(staging);
    }
    std::string archive;
    if (room_to_decompress(patch)) {
        KLOG("Decompress hda1.tgz to KestUpgrade.tar");
        archive = on_volume(kStagedTar);
        if (!prepare(kStagedTar, Step::made(kStagedTar)) ||
            !decompress(staging, source, kStagedTar, patch->extractsize)) {
            return fail_staging(staging);
        }
    } else {
        KLOG("Move hda1.tgz to %s", kStagedTgz);
        archive = on_volume(kStagedTgz);
        if (!prepare(kStagedTgz, Step::moved(kArchive, kStagedTgz))) {
            return fail_staging(staging);
        }
        if (!move_to_volume(staging, patchDir, kArchive, kStagedTgz)) {
            return fail_staging(staging);
        }
    }
    if (write_archive_checksum(staging, archive.c_str()) != 0) {
        KLOG("Failed to write checksum of %s under %s", archive.c_str(), volume());
        // The moved archive is the patch's only copy of hda1.tgz: the
        // clean-up moves it back, so that a rerun finds the patch whole.
        return fail_staging(staging);
    }
    return 0;
}

// Moves the patch's `from` to the volume's `to`. A payload an unfinished
// run of the patch already moved is checked against the patch's list
// instead. False (logged by the caller) when it did not get there, or
// turned out not to be the patch's.
bool move_payload(Staging& staging, const char* patchDir, const char* from, const char* to)
{
    clear_move_leftovers(patchDir, from, to);
    std::string source = join(patchDir, from);
    std::string target = on_volume(to);
    const Step move = Step::moved(from, to);
    if (!exists(source)) {
        finish_incoming(staging, patchDir, from, to);
    }
    if (!exists(source)) {
        if (journalled(move) && exists(target) && !matches_patch(patchDir, from, target, true)) {
            // Not staged after all: the patch gets its payload back.
            (void)undo_move(move);
            return false;
        }
        return true;
    }
    return prepare(to, move) && move_to_volume(staging, patchDir, from, to);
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

void stage_sas_tool(Staging& staging, const char* patchDir, bool copy)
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
        if (!move_payload(staging, patchDir, kSasTool, kSasTool)) {
            KLOG("%s fail.", UPDTCommandText(argv).c_str());
        }
        return;
    }
    // The copy is made in the record, where nobody else can put anything,
    // then renamed onto its name; the patch keeps its own.
    klib::UniqueFd incoming = record_sub(kIncoming);
    bool ok = incoming && klib::io::remove_tree_at(incoming.get(), kSasTool) == 0 &&
              prepare(kSasTool, Step::made(kSasTool));
    if (ok) {
        HeldPath held(incoming.get(), kSasTool);
        const char* const cpIn[] = {"/bin/cp", "-rf", "--", source.c_str(), held.path().c_str(), nullptr};
        ok = held.valid() && UPDTRunArgv(cpIn) == 0 && klib::io::sync_tree(held.path()) == 0 &&
             place(staging, incoming.get(), kSasTool, kSasTool);
    }
    if (!ok) {
        KLOG("%s fail.", UPDTCommandText(argv).c_str());
    }
}

}  // namespace

void remove_stale_files()
{
    if (rec() >= 0) {
        klib::AtomicFile::remove_stale_at(rec(), {kStagedTar, KLIB_CKSUM_LIST});
    }
}

}  // namespace updt::stage

namespace stage = updt::stage;

int UPDTStageArchive(const char* patchDir, const UPDTPatchVersion* patch)
{
    return stage::stage_archive(stage::this_staging(), patchDir, patch);
}

int UPDTWriteArchiveChecksum(const char* archive)
{
    return stage::write_archive_checksum(stage::this_staging(), archive);
}

void UPDTStageExtras(const char* patchDir)
{
    stage::Staging& staging = stage::this_staging();
    const char* const extras[][2] = {{"packages", "KestUpgradePackages"},
                                     {"indexdb.txz", "KestUpgradeIndexdb.txz"},
                                     {"kesthdpack_img.txz", "KestUpgradeKesthdpackImg.txz"}};
    for (const auto& [from, to] : extras) {
        if (!stage::move_payload(staging, patchDir, from, to)) {
            KLOG("mv %s to %s/%s fail.", from, stage::volume(), to);
        }
    }
    stage::stage_sas_tool(staging, patchDir, false);
}

void UPDTCopySasTool(const char* patchDir)
{
    stage::stage_sas_tool(stage::this_staging(), patchDir, true);
}
