// What the files of the staging share: the one state of the staging in this
// process, the names it uses, and the steps one file takes for another.
// updater_stage.cpp stages the archive and the payload;
// updater_stage_place.cpp puts things at the volume's names;
// updater_stage_move.cpp moves payload between the patch, the record and
// the volume; updater_stage_journal.cpp is the one reader and writer of the
// staging journal; updater_stage_undo.cpp undoes its steps. Only the files
// of updater/staging/ include this header.
#pragma once

#include <fcntl.h>

#include <string>

#include "core/atomic_file.hpp"
#include "core/unique.hpp"
#include "updater/staging/updater_stage.h"

namespace updt::stage {

inline constexpr const char* kArchive = "hda1.tgz";
inline constexpr const char* kStagedTar = "KestUpgrade.tar";
inline constexpr const char* kStagedTgz = "KestUpgrade.tar.gz";
inline constexpr const char* kSasTool = "sas_fw_upgrade_tool";
// Inside the record: payload on its way between the patch and the volume.
inline constexpr const char* kIncoming = "incoming";
// How often a name is cleared again when something keeps appearing there.
inline constexpr int kPlaceAttempts = 8;

// The staging of this process. The entry points take it from
// this_staging() and pass it down; nothing below them reaches it otherwise.
struct Staging {
    // Whether a staged name was lost in this run to another user's program
    // that put something there each time it was cleared.
    bool nameTaken = false;
};
Staging& this_staging();

// The names of the volume and the record (updater_stage_place.cpp).
std::string join(const char* dir, const char* name);
const char* volume();
std::string on_volume(const std::string& name);
int vol();
int rec();
std::string in_record(const char* sub, const std::string& name);
void sync_fd(int fd);
// Renames `from` of the directory `fromFd` to `to` of `toFd`, never over
// anything, once what is renamed is synced; then syncs the directory it
// arrived in and the one it left. False (errno set) when it was not renamed.
bool rename_synced(int fromFd, const std::string& from, int toFd, const std::string& to);
// A sub-directory of the record, made on first use.
klib::UniqueFd record_sub(const char* sub);

// The staging journal (updater_stage_journal.cpp): what staging does to the
// upgrade volume, each step journalled before it is done.
struct Step {
    std::string op;
    std::string from;  // move: the patch's name
    std::string name;  // the volume's name; recover: "keep", "none" or "done"

    static Step made(const std::string& name) { return {"new", {}, name}; }
    static Step moved(const std::string& from, const std::string& to) { return {"move", from, to}; }
    static Step kept_aside(const std::string& name) { return {"aside", {}, name}; }
    static Step recover(const char* what) { return {UPDT_RECOVER_STEP, {}, what}; }
};
// The journal's line for `step`.
std::string line_of(const Step& step);
// Journals `step` before the change it announces, once. Without a record
// (group updates) nothing is journalled and nothing will be undone.
bool journal(const Step& step);
// Whether the run's record is active and its journal holds `step`.
bool journalled(const Step& step);
// Whether the journal holds `step`, and its plain appending, for the recover
// patch's steps, which updater_recover.cpp journals itself.
bool journal_holds(const Step& step);
int journal_append(const Step& step);
// Whether the volume's `name` was put there by this run or by an unfinished
// earlier run.
bool staged_by_record(const std::string& name);
// Takes the journal's steps, the latest first, to `undo`, and retires each
// from the journal once undone, so that a step is never undone twice. True
// when none is left; false (logged) when the journal cannot be read, or a
// step could not be undone or retired, which then stays for the next run.
bool undo_latest_first(bool (*undo)(const Step&));

// The placement at the volume's names (updater_stage_place.cpp).
// What stands at the volume's `name`: nothing, another user's thing (never
// to be followed, read or removed: it stays theirs), or root's; Unknown
// (errno set) when that cannot be told.
enum class Standing { Nothing, Foreign, Ours, Unknown };
Standing standing_at(const std::string& name);
// Renames whatever stands at the volume's `name` to a fresh name beside it,
// never following, reading or removing it: it is somebody else's.
bool move_foreign(const std::string& name);
// Before the run puts something at the volume's `name`: whatever of root's
// the volume held there before the record's first run is kept aside in the
// record, once, so that a failure can put it back; what an unfinished run
// put there goes, to be made again; another user's thing, and anything that
// appeared later, is moved out of the way. False (errno set) when the name
// cannot be cleared.
bool make_room(const std::string& name);
// Clears the volume's `name` (keeping aside what it held before), then
// journals `step`, the change about to be made there. The order matters:
// once the step is journalled, what stands at the name counts as the run's.
bool prepare(const std::string& name, const Step& step);
// Renames `from` in the directory `fromFd` (on the volume's file system) to
// the volume's `name`, clearing the name first and again whenever something
// appears there meanwhile. False (errno set) when it could not be placed.
bool place(Staging& staging, int fromFd, const std::string& from, const std::string& name);
// Commits a file written in the record to the volume's `name`, the same way.
bool commit_to_volume(Staging& staging, klib::AtomicFile& file, const std::string& name);

// The moves of the payload (updater_stage_move.cpp).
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
// Removes what moves of the patch's `from` to the volume's `to`, or back,
// left when cut short, in the patch and in the record.
void clear_move_leftovers(const std::string& patchDir, const std::string& from, const std::string& to);
// Moves the patch's `from` to the volume's `to`: straight, on the same file
// system, through the record otherwise. The patch's copy is synced first,
// and so are both directories after.
bool move_to_volume(Staging& staging, const char* patchDir, const std::string& from, const std::string& to);
// Puts the record's `sub`/`name` at the patch's `from`. True when it is
// there.
bool return_to_patch(const char* sub, const std::string& name, const std::string& patchDir, const std::string& from);
// Whether the volume's `staged` holds what the patch's list names `name`
// (the patch's own copy of a payload that was moved out of it). A payload
// the list does not name counts only when the run's record says it was
// moved, whole, by a rename.
bool matches_patch(const char* patchDir, const char* name, const std::string& staged, bool journalled);

// The undo of the staging (updater_stage_undo.cpp).
// Undoes a move of the patch's `from` to the volume's `to`. The payload
// goes back only into the patch it came from, and only when it still
// matches that patch's own list; a payload whose patch is gone, or that
// the patch holds again, is not kept.
bool undo_move(const Step& step);

// Removes what cut writers left in the record's directory (updater_stage.cpp).
void remove_stale_files();

}  // namespace updt::stage
