// The record of an unfinished upgrade run (see updater_record.h).
#include "updater/shared/updater_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include <klib/error.h>
#include <klib/volume.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record_text.h"
#include "updater/shared/updater_safe_dir.h"
#include "updater/shared/updater_settings.h"

namespace {

// What the pointer says of the boot medium: the record's run has not
// changed it yet; has begun to (a record lost from then on leaves a medium
// that is neither the old one nor the new one); or nothing to go by (the
// record closes, or was found without its pointer and has none to change).
constexpr const char* kMediumUnchanged = "unchanged";
constexpr const char* kMediumChanged = "changed";
constexpr const char* kNoMedium = "-";
constexpr const char* kSystemVersion = "/etc.defaults/VERSION";
// What an undo may need to rewrite its journals on a volume that is full.
constexpr off_t kRoomBytes = 64 * 1024;
// No record file is anywhere near this long.
constexpr size_t kMaxRecordFile = 1 << 20;
// Another user's program takes the record's name again each time it is
// moved out of the way: the update cannot keep its record, so it does not
// begin.
constexpr const char* kRecordNameTaken =
    "Another program keeps taking the name of the update's working directory on the volume. Nothing was changed; "
    "stop that program and run the update again.";
// How often what stands at the record's name is moved aside before the run
// gives up.
constexpr int kNameAttempts = 8;
// What a directory of root's at the record's name that proves to be no
// record is renamed with.
constexpr const char* kNotARecordTag = "not-a-record";
// The user must not restart before the boot medium is whole again, and a
// rerun cannot repair it from a record that cannot be trusted.
constexpr const char* kRecordDamaged =
    "The backup of the boot images is damaged. Do not restart the system; contact technical support to recover it.";
constexpr const char* kJournalDamaged =
    "The record of the unfinished update is damaged. Do not restart the system; contact technical support to "
    "recover it.";

struct RecordState {
    std::string volumePath;      // where the record is (the upgrade volume when there is none)
    bool legacy = false;         // a record of the updater before this one
    std::string patchDir;        // this run's
    std::string ownIdentity;     // of this run's patch
    std::string systemIdentity;  // of the installed system, as the run found it
    std::string recordPatchDir;  // the record's run's
    std::string recordIdentity;  // the record's run's patch
    klib::UniqueFd volume;
    klib::UniqueFd dir;
    bool active = false;
    bool damaged = false;
};
RecordState gRec;
// Whether the pointer says the medium is being changed, as this run wrote it.
bool gPointerSaysChanged = false;

using klib::UniqueFd;
using namespace updt::record;

// The whole of the file open as `fd`; nothing when it cannot be read.
std::optional<std::string> read_all(int fd)
{
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = klib::io::read_full(fd, buf, sizeof buf);
        if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxRecordFile) {
            return std::nullopt;
        }
        if (n == 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

std::string system_identity()
{
    return identity_of({{kSystemVersion, "VERSION"}}, 1);
}

bool root_private(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Moves whatever stands at the record's name and is not root's private
// directory out of the way, to a fresh name beside it. Nothing of it is
// read, followed or removed: another user may have made it.
void move_foreign_aside(const struct stat& st)
{
    std::string aside;
    int rc = klib::io::move_aside_at(gRec.volume.get(), UPDT_RECORD_DIR, klib::io::kMovedTag, &aside);
    if (rc == 0) {
        return;  // gone meanwhile
    }
    if (rc == 1) {
        (void)::fsync(gRec.volume.get());
        KLOG("%s/%s is not the update's own directory (owner %u, mode %04o): moved to %s/%s", UPDTRecordVolume(),
             UPDT_RECORD_DIR, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
             UPDTRecordVolume(), aside.c_str());
        return;
    }
    KLOG("%s/%s is not the update's own directory and could not be moved aside, errno=%d", UPDTRecordVolume(),
         UPDT_RECORD_DIR, errno);
}

// Opens the record directory when it is root's own private directory.
// False when there is none (anything else there is moved aside).
bool open_record_dir()
{
    gRec.dir.reset();
    struct stat st {};
    if (::fstatat(gRec.volume.get(), UPDT_RECORD_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (root_private(st)) {
        UniqueFd fd(klib::io::retry([] {
            return ::openat(gRec.volume.get(), UPDT_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        // The name may have been swapped since it was looked at: what counts
        // is the directory the descriptor holds.
        if (fd && ::fstat(fd.get(), &st) == 0 && root_private(st)) {
            gRec.dir = std::move(fd);
            return true;
        }
    }
    move_foreign_aside(st);
    return false;
}

void set_damaged(const char* why, const char* sentence)
{
    if (!gRec.damaged) {
        KLOG("the update's record in %s cannot be trusted (%s): it is kept as it is, and nothing is changed",
             UPDTRecordDir().c_str(), why);
        UPDTSetMessage(sentence);
    }
    gRec.damaged = true;
}

// Reads the record's file `name` and checks it. 0 with its content, 1 when
// it is not there, -1 when it cannot be read or does not prove itself.
int read_checked(const char* name, std::string& content)
{
    UniqueFd fd = UPDTRecordOpenFile(name);
    if (!fd) {
        return errno == ENOENT ? 1 : -1;
    }
    std::optional<std::string> text = read_all(fd.get());
    std::optional<std::string> inner = text ? unseal(*text, gRec.legacy) : std::nullopt;
    if (!inner) {
        return -1;
    }
    content = std::move(*inner);
    return 0;
}

struct Mark {
    std::string system;
    std::string patch;
    std::string dir;
};

// The mark (or the finished mark) `name`: 1 when it is not there, -1 when
// it does not prove itself, 0 when it was read. Sets whether the record is
// of the updater before this one.
int read_mark(const char* name, Mark& mark)
{
    UniqueFd fd = UPDTRecordOpenFile(name);
    if (!fd) {
        return errno == ENOENT ? 1 : -1;
    }
    std::optional<std::string> text = read_all(fd.get());
    if (!text) {
        return -1;
    }
    gRec.legacy = text->rfind(std::string(kLegacyMarkHeader) + "\n", 0) == 0;
    std::optional<std::string> inner = unseal(*text, gRec.legacy);
    return inner && UPDTRecordParseMark(*inner, gRec.legacy, mark.system, mark.patch, mark.dir) ? 0 : -1;
}

// Whether every file of the record that says what to do proves itself.
bool journals_check(std::string& bad)
{
    for (const char* name : UPDT_RECORD_JOURNALS) {
        std::string content;
        if (read_checked(name, content) < 0) {
            bad = name;
            return false;
        }
    }
    return true;
}

// Whether the record holds any file that a run writes only once it has
// begun to change the appliance (or is about to): the journals and
// manifests, in this updater's form. Without one, the directory is what a
// run left before its first change, or an older updater left after its last.
bool holds_sealed_journal()
{
    for (const char* name : UPDT_RECORD_JOURNALS) {
        UniqueFd fd = UPDTRecordOpenFile(name);
        if (!fd && errno == ENOENT) {
            continue;
        }
        // An empty file is an older updater's marker: this one never writes
        // a file without its digest line.
        std::optional<std::string> text = fd ? read_all(fd.get()) : std::nullopt;
        if (!text || text->find(kDigestTag) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whether the record directory holds nothing but what a run makes before
// it writes its mark (the room for an undo). `other` names something else
// it holds.
bool holds_only_what_a_run_begins_with(std::string& other)
{
    std::vector<std::string> names;
    if (!klib::io::names_in(gRec.dir.get(), names)) {
        other = "entries that cannot be listed";
        return false;
    }
    for (const std::string& name : names) {
        struct stat st {};
        if (name != UPDT_RECORD_ROOM || ::fstatat(gRec.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !klib::io::sole_regular(st, ::geteuid()) || st.st_size > kRoomBytes) {
            other = name;
            return false;
        }
    }
    return true;
}

// Renames the record directory, which is root's but proves to be no record,
// to "<name>.not-a-record.<random>" beside it, and logs it.
void keep_unproven_aside(const std::string& holds)
{
    gRec.dir.reset();
    std::string aside;
    int rc = klib::io::move_aside_at(gRec.volume.get(), UPDT_RECORD_DIR, kNotARecordTag, &aside);
    if (rc == 1) {
        (void)::fsync(gRec.volume.get());
        KLOG("%s is root's but not the record of an update (it holds %s, and no mark): kept whole as %s/%s",
             UPDTRecordDir().c_str(), holds.c_str(), UPDTRecordVolume(), aside.c_str());
    } else if (rc < 0) {
        KLOG("%s is root's but not the record of an update (it holds %s): it could not be moved aside, errno=%d",
             UPDTRecordDir().c_str(), holds.c_str(), errno);
    }
}

// The run's own upgrade volume, as given.
const char* run_volume()
{
    return gRunSettings.szUpgradeVolume;
}

// Whether two volume paths name the same directory.
bool same_volume(const std::string& a, const std::string& b)
{
    char ra[PATH_MAX];
    char rb[PATH_MAX];
    if (::realpath(a.c_str(), ra) == nullptr || ::realpath(b.c_str(), rb) == nullptr) {
        return a == b;
    }
    return std::strcmp(ra, rb) == 0;
}

std::string fsid_of(const char* path)
{
    struct statfs st {};
    if (::statfs(path, &st) != 0) {
        return {};
    }
    char text[40];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(st.f_fsid.__val[0]),
                  static_cast<unsigned>(st.f_fsid.__val[1]));
    return text;
}

struct Pointer {
    std::string volume;
    std::string fsid;
    std::string medium;  // "" in the older updater's pointer
};

// The pointer: 1 when there is none, -1 when it does not prove itself.
int read_pointer(Pointer& p)
{
    UniqueFd fd = klib::io::open_sole(UPDT_RECORD_POINTER, ::geteuid());
    if (!fd) {
        return errno == ENOENT ? 1 : -1;
    }
    std::optional<std::string> text = read_all(fd.get());
    std::optional<std::string> inner = text ? unseal(*text, false) : std::nullopt;
    return inner && UPDTRecordParsePointer(*inner, p.volume, p.fsid, p.medium) ? 0 : -1;
}

// Writes the pointer to the record's volume, with what it says of the
// boot medium (`medium`).
int write_pointer(const std::string& medium)
{
    // The volume by its whole path, wherever the next run starts from.
    char whole[PATH_MAX];
    std::string fsid = fsid_of(gRec.volumePath.c_str());
    if (::realpath(gRec.volumePath.c_str(), whole) == nullptr || fsid.empty()) {
        return -1;
    }
    std::string content =
        std::string(kPointerHeader) + "\nvolume " + whole + "\nfsid " + fsid + "\nmedium " + medium + "\n";
    klib::AtomicFile out;
    std::string text = seal(content);
    if (text.empty() || out.open(UPDT_RECORD_POINTER) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    if (std::fwrite(text.data(), 1, text.size(), out.stream()) != text.size() ||
        out.commit_own(0600) != klib::AtomicFile::Status::Ok || !out.dir_synced()) {
        return -1;
    }
    return 0;
}

// Removes the pointer when it names the record's volume (or is damaged):
// the record it named is gone.
int remove_pointer()
{
    Pointer p;
    int rc = read_pointer(p);
    if (rc == 1 || (rc == 0 && !same_volume(p.volume, gRec.volumePath))) {
        return 0;
    }
    if (::unlink(UPDT_RECORD_POINTER) != 0 && errno != ENOENT) {
        KLOG("fail to remove %s, errno=%d", UPDT_RECORD_POINTER, errno);
        return -1;
    }
    return klib::io::fsync_dir(klib::io::dir_of(UPDT_RECORD_POINTER).c_str());
}

// The record's directory is looked for on `volume` from now on.
bool use_volume(const std::string& volume)
{
    gRec.dir.reset();
    gRec.volumePath = volume;
    gRec.volume = klib::io::open_fd(volume.c_str(), O_RDONLY | O_DIRECTORY);
    return gRec.volume.valid();
}

// Removes the record's directory: emptied through its descriptor, the
// finished mark last, then its name removed only while the name still
// holds it: another user may have renamed it and put something else
// there, which is none of the record's. The pointer goes last of all.
int drop_record_dir()
{
    if (!gRec.dir) {
        return remove_pointer();
    }
    klib::UniqueFd dir = std::move(gRec.dir);
    struct stat mine {};
    struct stat named {};
    if (klib::io::clear_dir(dir.get(), UPDT_RECORD_FINISHED) != 0 || ::fsync(dir.get()) != 0 ||
        (::unlinkat(dir.get(), UPDT_RECORD_FINISHED, 0) != 0 && errno != ENOENT) || ::fstat(dir.get(), &mine) != 0) {
        KLOG("fail to remove %s, errno=%d", UPDTRecordDir().c_str(), errno);
        return -1;
    }
    (void)::fsync(dir.get());
    if (::fstatat(gRec.volume.get(), UPDT_RECORD_DIR, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
        KLOG("%s was moved away during the update: it is left empty where it is", UPDTRecordDir().c_str());
        return remove_pointer();
    }
    if (::unlinkat(gRec.volume.get(), UPDT_RECORD_DIR, AT_REMOVEDIR) != 0) {
        KLOG("fail to remove %s, errno=%d", UPDTRecordDir().c_str(), errno);
        return -1;
    }
    (void)::fsync(gRec.volume.get());
    return remove_pointer();
}

// Renames the mark to the finished mark, durably. 0, or -1 (logged).
// The record is closing: its pointer no longer stands for a medium to
// check (the finished or undone run may leave the medium new). Rewritten
// so, or removed; 0, or -1 when it still says what it said.
int close_pointer()
{
    Pointer p;
    if (read_pointer(p) != 0 || !same_volume(p.volume, gRec.volumePath) || p.medium != kMediumChanged) {
        return 0;
    }
    if (write_pointer(kNoMedium) == 0) {
        gPointerSaysChanged = false;
        return 0;
    }
    KLOG("fail to rewrite %s as its record closes, errno=%d: removing it", UPDT_RECORD_POINTER, errno);
    if (::unlink(UPDT_RECORD_POINTER) != 0 && errno != ENOENT) {
        return -1;
    }
    return klib::io::fsync_dir(klib::io::dir_of(UPDT_RECORD_POINTER).c_str());
}

int retire_mark()
{
    if (close_pointer() != 0) {
        KLOG("fail to remove %s, errno=%d", UPDT_RECORD_POINTER, errno);
        return -1;
    }
    // What is renamed is on the disk first: the finished mark must never
    // turn up empty.
    (void)klib::io::fsync_at(gRec.dir.get(), UPDT_RECORD_MARK);
    if (::renameat(gRec.dir.get(), UPDT_RECORD_MARK, gRec.dir.get(), UPDT_RECORD_FINISHED) != 0 &&
        errno != ENOENT) {
        KLOG("fail to remove %s, errno=%d", UPDTRecordPath(UPDT_RECORD_MARK).c_str(), errno);
        return -1;
    }
    if (::fsync(gRec.dir.get()) != 0) {
        int saved = errno;
        KLOG("fail to sync %s, errno=%d", UPDTRecordDir().c_str(), errno);
        // The rename may or may not reach the disk: the mark is put back, so
        // that a record still in use never loses it.
        (void)::renameat(gRec.dir.get(), UPDT_RECORD_FINISHED, gRec.dir.get(), UPDT_RECORD_MARK);
        (void)::fsync(gRec.dir.get());
        errno = saved;
        return -1;
    }
    return 0;
}

// Takes the room an undo will need, unless it is there.
int take_room()
{
    if (klib::io::exists_at(gRec.dir.get(), UPDT_RECORD_ROOM)) {
        return 0;
    }
    UniqueFd fd(klib::io::retry([] {
        return ::openat(gRec.dir.get(), UPDT_RECORD_ROOM, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        return -1;
    }
    int rc = ::posix_fallocate(fd.get(), 0, kRoomBytes);
    if (rc != 0 && rc != EOPNOTSUPP) {
        errno = rc;
        return -1;
    }
    if (rc == EOPNOTSUPP) {
        std::string zeros(static_cast<size_t>(kRoomBytes), '\0');
        if (klib::io::write_all(fd.get(), zeros.data(), zeros.size()) != 0) {
            return -1;
        }
    }
    return ::fsync(fd.get()) == 0 && fd.close() == 0 && ::fsync(gRec.dir.get()) == 0 ? 0 : -1;
}

enum class Found { Nothing, Record, Stop };

// Looks at the record directory on the current volume. Nothing: there is
// no record to act on (what was there before a run's first change is
// removed); Record: the state is set; Stop: the state is set, and no other
// volume is to be looked at.
Found look_at_volume(UPDTRecordState& state)
{
    if (!open_record_dir()) {
        return Found::Nothing;
    }
    // What cut writers of the record's files left.
    for (const char* name : UPDT_RECORD_JOURNALS) {
        klib::AtomicFile::remove_stale_at(gRec.dir.get(), {name});
    }
    Mark mark;
    int rc = read_mark(UPDT_RECORD_MARK, mark);
    if (rc < 0) {
        set_damaged("its mark does not check", kJournalDamaged);
        state = UPDTRecordState::Damaged;
        return Found::Stop;
    }
    if (rc == 1) {
        gRec.legacy = false;
        if (klib::io::exists_at(gRec.dir.get(), UPDT_RECORD_FINISHED)) {
            // Its removal takes everything in the directory: the mark must
            // prove the directory is a record first.
            Mark finished;
            if (read_mark(UPDT_RECORD_FINISHED, finished) != 0) {
                set_damaged("its finished mark does not check", kJournalDamaged);
                state = UPDTRecordState::Damaged;
                return Found::Stop;
            }
            KLOG("the update recorded in %s had finished; removing its record", UPDTRecordDir().c_str());
            state = UPDTRecordState::Finished;
            return Found::Stop;
        }
        if (holds_sealed_journal()) {
            set_damaged("it has no mark, finished or not, but journals of a run that changed the appliance",
                        kJournalDamaged);
            state = UPDTRecordState::Damaged;
            return Found::Stop;
        }
        std::string other;
        if (holds_only_what_a_run_begins_with(other)) {
            // What a run left before its first change: none of it is a last
            // good copy.
            KLOG("removing what an update left in %s before it changed anything", UPDTRecordDir().c_str());
            (void)drop_record_dir();
            return Found::Nothing;
        }
        // Root's own directory, but nothing in it proves it a record (an
        // older updater's boot file copies, a tool's or a person's files):
        // it is kept whole, under a name that says what it is not.
        keep_unproven_aside(other);
        return Found::Nothing;
    }
    std::string bad;
    if (!journals_check(bad)) {
        set_damaged(("its file " + bad + " does not check").c_str(), kJournalDamaged);
        state = UPDTRecordState::Damaged;
        return Found::Stop;
    }
    gRec.systemIdentity = system_identity();
    if (gRec.systemIdentity.empty()) {
        set_damaged("the installed system's VERSION cannot be read", kRecordDamaged);
        state = UPDTRecordState::Damaged;
        return Found::Stop;
    }
    if (mark.system != gRec.systemIdentity) {
        // The appliance was updated since (the staged system was installed):
        // the record's copies are of a medium that is no longer the last
        // good one, and its journal describes a volume of the past.
        KLOG("discarding the record of an update made under another installed system (%s, patch %s)",
             UPDTRecordDir().c_str(), mark.dir.c_str());
        if (retire_mark() != 0) {
            set_damaged("its mark cannot be retired", kJournalDamaged);
            state = UPDTRecordState::Damaged;
            return Found::Stop;
        }
        state = UPDTRecordState::Finished;
        return Found::Stop;
    }
    gRec.active = true;
    gRec.recordPatchDir = mark.dir;
    gRec.recordIdentity = mark.patch;
    // A record found without its pointer (an older updater's, or one whose
    // pointer was lost) gets one, so that a run given another volume finds it.
    Pointer pointer;
    gPointerSaysChanged = false;
    if (UPDTRecordMediumChanged() ? UPDTRecordMediumChanging() != 0
                                  : read_pointer(pointer) == 1 && write_pointer(kMediumUnchanged) != 0) {
        KLOG("fail to write %s for the record in %s, errno=%d", UPDT_RECORD_POINTER, UPDTRecordDir().c_str(), errno);
    }
    if (take_room() != 0) {
        KLOG("no room kept in %s for an undo, errno=%d", UPDTRecordDir().c_str(), errno);
    }
    // Resumed only on the volume this run was given: a run given another
    // volume undoes the record where it is and starts afresh on its own,
    // where its space check looked.
    if (mark.patch == gRec.ownIdentity && mark.dir == gRec.patchDir && same_volume(gRec.volumePath, run_volume())) {
        KLOG("resuming the unfinished update recorded in %s", UPDTRecordDir().c_str());
        state = UPDTRecordState::Resumed;
    } else {
        KLOG("an unfinished update of another patch (%s) is recorded in %s", mark.dir.c_str(),
             UPDTRecordDir().c_str());
        state = UPDTRecordState::Foreign;
    }
    return Found::Record;
}

// Whether nobody but root can change the volume `volume` the record is on:
// its names are believed, and renamed, removed and written there.
bool volume_is_safe(const std::string& volume)
{
    std::string why;
    if (UPDTDirIsSafe(volume.c_str(), UPDTTopRule::StickyAllowed, why)) {
        return true;
    }
    KLOG("the update's record on %s is not acted on: the volume is not safe: %s", volume.c_str(), why.c_str());
    return false;
}

// Whether `volume` holds what may be a record: root's private directory at
// the record's name with a mark, finished or not. Nothing is changed: a
// volume the run was not given is only acted on when it holds a record.
bool may_hold_record(const std::string& volume)
{
    UniqueFd fd = klib::io::open_fd(volume.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (!fd || ::fstatat(fd.get(), UPDT_RECORD_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0 || !root_private(st)) {
        return false;
    }
    UniqueFd dir(klib::io::retry(
        [&] { return ::openat(fd.get(), UPDT_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    return dir && (klib::io::exists_at(dir.get(), UPDT_RECORD_MARK) || klib::io::exists_at(dir.get(), UPDT_RECORD_FINISHED));
}

// Looks at `volume` for the record. As look_at_volume, and Stop with
// UnsafeVolume when the volume holds a record but others could change it.
Found look_at(const std::string& volume, UPDTRecordState& state)
{
    if (!volume_is_safe(volume)) {
        state = UPDTRecordState::UnsafeVolume;
        return Found::Stop;
    }
    return look_at_volume(state);
}

// The mount points of the volume table but the run's own volume.
std::vector<std::string> other_volumes()
{
    std::vector<std::string> out;
    VOLUME_TABLE_ENTRY* list = nullptr;
    if (KLIBCVolumeTableEnum(&list, nullptr) != 0) {
        KLOG("fail to read the volume table while looking for an unfinished update" KLIB_ERR_FMT, KLIB_ERR_ARGS);
        return out;
    }
    for (const VOLUME_TABLE_ENTRY* e = list; e != nullptr; e = e->next) {
        std::string mount = e->mountPoint;
        if (mount.size() > 1 && mount[0] == '/' && !same_volume(mount, run_volume())) {
            out.push_back(std::move(mount));
        }
    }
    KLIBCVolumeTableFree(list);
    return out;
}

// Without a pointer: the run's own volume, then every other volume of the
// volume table that holds a record (an older updater's record has no
// pointer, and a pointer may have been lost).
UPDTRecordState search_volumes()
{
    UPDTRecordState state = UPDTRecordState::None;
    if (gRec.volume) {
        if (look_at(run_volume(), state) != Found::Nothing) {
            return state;
        }
    } else {
        KLOG("fail to open the upgrade volume %s, errno=%d", run_volume(), errno);
    }
    for (const std::string& volume : other_volumes()) {
        if (!may_hold_record(volume)) {
            continue;
        }
        KLOG("an update's record without its pointer is on %s", volume.c_str());
        if (!use_volume(volume)) {
            continue;
        }
        if (look_at(volume, state) != Found::Nothing) {
            return state;
        }
    }
    (void)use_volume(run_volume());
    return UPDTRecordState::None;
}

}  // namespace

UPDTRecordState UPDTRecordOpen(const char* patchDir)
{
    gRec.patchDir = patchDir != nullptr ? patchDir : "";
    gRec.recordPatchDir = gRec.patchDir;
    gRec.ownIdentity = UPDTPatchIdentity(gRec.patchDir.c_str());
    gRec.recordIdentity = gRec.ownIdentity;
    gRec.active = gRec.damaged = gRec.legacy = false;
    gRec.dir.reset();
    (void)use_volume(run_volume());
    // What a run cut as it rewrote the pointer left beside it; the run lock
    // is held, so no other run's can be among them.
    klib::AtomicFile::remove_stale(klib::io::dir_of(UPDT_RECORD_POINTER), {UPDT_RECORD_POINTER + 1});
    // The pointer first: an unfinished record may be on a volume other than
    // the one this run was given.
    Pointer pointer;
    int pr = read_pointer(pointer);
    if (pr < 0) {
        set_damaged(("the pointer " + std::string(UPDT_RECORD_POINTER) + " does not check").c_str(), kJournalDamaged);
        return UPDTRecordState::Damaged;
    }
    if (pr == 1) {
        return search_volumes();
    }
    UPDTRecordState state = UPDTRecordState::None;
    if (!use_volume(pointer.volume)) {
        set_damaged(("the volume " + pointer.volume + " that holds it cannot be opened").c_str(), kJournalDamaged);
        return UPDTRecordState::Damaged;
    }
    if (klib::io::exists_at(gRec.volume.get(), UPDT_RECORD_DIR) || fsid_of(pointer.volume.c_str()) != pointer.fsid) {
        if (!klib::io::exists_at(gRec.volume.get(), UPDT_RECORD_DIR)) {
            set_damaged(("the volume " + pointer.volume + " that holds it is not there").c_str(), kJournalDamaged);
            return UPDTRecordState::Damaged;
        }
        if (look_at(pointer.volume, state) != Found::Nothing) {
            return state;
        }
    }
    // The record it named is gone: a run cut as it began it, before its
    // first change, or as it removed it once it had finished or undone
    // everything. A record lost while its run had begun to change the boot
    // medium took the medium's last good copy with it.
    if (pointer.medium == kMediumChanged) {
        set_damaged("its record is gone, but the record's run had begun to change the boot medium",
                    kJournalDamaged);
        return UPDTRecordState::Damaged;
    }
    (void)remove_pointer();
    (void)use_volume(run_volume());
    return search_volumes();
}

const char* UPDTRecordVolume()
{
    return gRec.volumePath.empty() ? run_volume() : gRec.volumePath.c_str();
}

void UPDTRecordFreeRoom()
{
    if (gRec.dir && ::unlinkat(gRec.dir.get(), UPDT_RECORD_ROOM, 0) == 0) {
        (void)::fsync(gRec.dir.get());
    }
}

bool UPDTRecordActive()
{
    return gRec.active;
}

void UPDTRecordSetDamaged(const char* why)
{
    set_damaged(why, kRecordDamaged);
}

bool UPDTRecordDamaged()
{
    return gRec.damaged;
}

int UPDTRecordMediumChanging()
{
    if (gPointerSaysChanged || !gRec.active) {
        return 0;
    }
    Pointer p;
    int rc = read_pointer(p);
    if (rc == 0 && same_volume(p.volume, gRec.volumePath) && p.medium == kMediumChanged) {
        gPointerSaysChanged = true;
        return 0;
    }
    // An older updater's pointer, or none: this one says it all the same.
    if (rc < 0 || write_pointer(kMediumChanged) != 0) {
        KLOG("fail to record in %s that the boot medium is about to change, errno=%d", UPDT_RECORD_POINTER, errno);
        return -1;
    }
    gPointerSaysChanged = true;
    return 0;
}

bool UPDTRecordMediumChanged()
{
    // The flash update's journal of the extents it began to change, and the
    // eMMC update's mark of its first copy.
    std::optional<std::vector<std::string>> touched = UPDTRecordLines("touched");
    return !touched || !touched->empty() || UPDTRecordExists("emmc-installing");
}

const std::string& UPDTRecordPatchDir()
{
    return gRec.recordPatchDir;
}

const std::string& UPDTRecordPatchIdentity()
{
    return gRec.recordIdentity;
}

std::string UPDTRecordDir()
{
    return std::string(UPDTRecordVolume()) + "/" + UPDT_RECORD_DIR;
}

int UPDTRecordFd()
{
    return gRec.dir.get();
}

int UPDTVolumeFd()
{
    return gRec.volume.get();
}

std::string UPDTRecordPath(const char* name)
{
    return UPDTRecordDir() + "/" + name;
}

namespace {

// The mark of a record made under the installed system by the patch
// `identity` in `dir`.
std::string mark_text(const std::string& identity, const std::string& dir)
{
    return std::string(kMarkHeader) + "\nsystem " + gRec.systemIdentity + "\npatch " + identity + "\ndir " + dir +
           "\n";
}

}  // namespace

int UPDTRecordBegin()
{
    if (gRec.active) {
        return 0;
    }
    if (gRec.damaged) {
        return -1;
    }
    // A record closed on another volume: this run's goes on its own.
    if (!same_volume(gRec.volumePath, run_volume()) || !gRec.volume) {
        (void)use_volume(run_volume());
    }
    if (!gRec.volume) {
        return -1;
    }
    auto fail = [](const char* what) {
        int saved = errno;
        KLOG("fail to record the update in %s (%s), errno=%d", UPDTRecordDir().c_str(), what, saved);
        // Nothing was changed under this record: what was begun of it goes,
        // the pointer too, so that it never stands for a record that is not.
        if (gRec.dir) {
            (void)drop_record_dir();
        } else {
            (void)remove_pointer();
        }
        errno = saved;
        return -1;
    };
    if (gRec.systemIdentity.empty()) {
        gRec.systemIdentity = system_identity();
    }
    if (gRec.systemIdentity.empty() || gRec.ownIdentity.empty()) {
        return fail("the installed system or the patch has no VERSION");
    }
    gRec.legacy = false;
    // The pointer goes first: whatever volume the next run is given, it
    // finds this record.
    // The medium is as it was: a record lost before the run changes it
    // leaves nothing to put back.
    std::string medium = kMediumUnchanged;
    if (write_pointer(medium) != 0) {
        return fail("pointer");
    }
    gPointerSaysChanged = false;
    // Without its mark, what the record's directory holds is what a run left
    // before its first change (the opening removed anything else): none of
    // it describes the appliance now. It is cleared through the descriptor,
    // so that it is our directory that is cleared whatever happens to the
    // name meanwhile.
    bool opened = gRec.dir || open_record_dir();
    for (int attempt = 0; !opened && attempt < kNameAttempts; ++attempt) {
        // What another user puts at the name meanwhile is moved aside by
        // the next opening.
        if (::mkdirat(gRec.volume.get(), UPDT_RECORD_DIR, 0700) != 0 && errno != EEXIST) {
            return fail("mkdir");
        }
        opened = open_record_dir();
    }
    if (!opened) {
        UPDTSetMessage(kRecordNameTaken);
        errno = EEXIST;
        return fail("another program keeps taking its name");
    }
    if (klib::io::clear_dir(gRec.dir.get()) != 0) {
        return fail("remove the leftovers");
    }
    if (::fchmod(gRec.dir.get(), 0700) != 0 || ::fsync(gRec.dir.get()) != 0 || ::fsync(gRec.volume.get()) != 0) {
        return fail("sync");
    }
    if (take_room() != 0) {
        return fail("room for an undo");
    }
    if (UPDTRecordWrite(UPDT_RECORD_MARK, mark_text(gRec.ownIdentity, gRec.patchDir)) != 0) {
        return fail("mark");
    }
    gRec.active = true;
    gRec.recordPatchDir = gRec.patchDir;
    gRec.recordIdentity = gRec.ownIdentity;
    return 0;
}

int UPDTRecordRetire()
{
    if (gRec.damaged) {
        return -1;
    }
    if (!gRec.active || !gRec.dir) {
        gRec.active = false;
        return 0;
    }
    if (retire_mark() != 0) {
        return -1;
    }
    gRec.active = false;
    return 0;
}

int UPDTRecordClose()
{
    if (UPDTRecordRetire() != 0) {
        return -1;
    }
    if (drop_record_dir() != 0) {
        return -1;
    }
    // A record found on another volume is gone: the run's own begins on
    // its own volume.
    if (!same_volume(gRec.volumePath, run_volume())) {
        (void)use_volume(run_volume());
    }
    return 0;
}

UniqueFd UPDTRecordOpenFile(const char* name)
{
    if (!gRec.dir) {
        errno = ENOENT;
        return UniqueFd{};
    }
    UniqueFd fd(klib::io::retry(
        [&] { return ::openat(gRec.dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return UniqueFd{};
    }
    if (!klib::io::sole_regular(st, ::geteuid())) {
        errno = EPERM;
        return UniqueFd{};
    }
    return fd;
}

UniqueFd UPDTRecordCreateFile(const char* name)
{
    if (!gRec.dir) {
        errno = ENOENT;
        return UniqueFd{};
    }
    if (::unlinkat(gRec.dir.get(), name, 0) != 0 && errno != ENOENT) {
        return UniqueFd{};
    }
    return UniqueFd(klib::io::retry([&] {
        return ::openat(gRec.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
}

int UPDTRecordAppend(const char* name, const std::string& line)
{
    std::optional<std::vector<std::string>> lines = gRec.dir ? UPDTRecordLines(name) : std::nullopt;
    std::string text;
    for (const std::string& l : lines.value_or(std::vector<std::string>{})) {
        text += l + "\n";
    }
    text += line + "\n";
    if (!lines || UPDTRecordWrite(name, text) != 0) {
        KLOG("fail to record [%s] in %s, errno=%d", line.c_str(), UPDTRecordPath(name).c_str(), errno);
        return -1;
    }
    return 0;
}

std::optional<std::vector<std::string>> UPDTRecordLines(const char* name)
{
    std::string content;
    int rc = read_checked(name, content);
    if (rc == 1) {
        return std::vector<std::string>{};
    }
    if (rc < 0) {
        KLOG("fail to read %s, errno=%d", UPDTRecordPath(name).c_str(), errno);
        set_damaged((std::string("its file ") + name + " does not check").c_str(), kJournalDamaged);
        return std::nullopt;
    }
    return split_lines(content);
}

bool UPDTRecordHas(const char* name, const std::string& line)
{
    for (const std::string& l : UPDTRecordLines(name).value_or(std::vector<std::string>{})) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

int UPDTRecordWrite(const char* name, const std::string& content)
{
    if (gRec.damaged) {
        return -1;
    }
    klib::AtomicFile out;
    std::string text = seal(content);
    if (text.empty() || !gRec.dir || out.open_at(gRec.dir.get(), name) != klib::AtomicFile::Status::Ok ||
        std::fwrite(text.data(), 1, text.size(), out.stream()) != text.size() ||
        out.commit_own(0600) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    // The rewrite counts only once its rename is on the disk: a journal that
    // could fall back to its older lines would undo a step twice.
    if (!out.dir_synced()) {
        KLOG("fail to sync %s, errno=%d", UPDTRecordDir().c_str(), errno);
        return -1;
    }
    return 0;
}

bool UPDTRecordExists(const char* name)
{
    return gRec.dir && klib::io::exists_at(gRec.dir.get(), name);
}

int UPDTRecordRemove(const char* name)
{
    if (!gRec.dir) {
        return 0;
    }
    if (klib::io::remove_tree_at(gRec.dir.get(), name) != 0) {
        return -1;
    }
    return klib::io::retry([] { return ::fsync(gRec.dir.get()); });
}

bool UPDTRecordFdCrc(int fd, uint32_t* crc, int64_t* bytes)
{
    std::vector<unsigned char> buf(1 << 16);
    uLong c = ::crc32(0L, Z_NULL, 0);
    int64_t total = 0;
    for (;;) {
        ssize_t n = klib::io::read_full(fd, buf.data(), buf.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        c = ::crc32(c, buf.data(), static_cast<uInt>(n));
        total += n;
    }
    *crc = static_cast<uint32_t>(c);
    *bytes = total;
    return true;
}

bool UPDTRecordFileCrc(const char* name, uint32_t* crc, int64_t* bytes)
{
    klib::UniqueFd fd = UPDTRecordOpenFile(name);
    return fd && UPDTRecordFdCrc(fd.get(), crc, bytes);
}
