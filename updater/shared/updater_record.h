// The record of an upgrade run that has begun to change the appliance: the
// last good copy of everything the run changes (the flash partitions, the
// eMMC boot files, what staging replaces on the upgrade volume) and the
// journals that say what was changed.
//
// It lives at a fixed place, "kestb@ckup" on the upgrade volume, whatever
// directory the patch was unpacked in: a patch unpacked again, or another
// patch, finds it. The directory is root's alone (0700) and is worked in
// through a descriptor: nothing another user makes is ever read back from
// it or written through it.
//
// A mark ("unfinished") says: the appliance may hold changes of a run that
// did not finish. It names the installed system the run began under and
// the patch it applied, so that a record is believed only while it
// describes the appliance as it is: a record made under another installed
// system belongs to a finished past and is discarded, never rolled back.
// The record is made before the first change and closed only once the run
// has finished or undone everything: its mark is renamed "finished" first,
// so that a record without either name is damage, never a leftover.
//
// Every file of the record that says what to do (the mark, the journals,
// the manifests) ends with a digest of its own content and is believed only
// when it checks: a disk error, a torn block or an older tool cannot make a
// run undo too little or close a record it still needs.
//
// A pointer on the system's root (UPDT_RECORD_POINTER) names the volume of
// the unfinished record, written before the record and removed after it:
// a run given another upgrade volume still finds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/unique.hpp"

// The record directory's name on the upgrade volume.
inline constexpr const char* UPDT_RECORD_DIR = "kestb@ckup";
// The mark's name inside the record directory.
inline constexpr const char* UPDT_RECORD_MARK = "unfinished";
// Inside the record: what staging kept aside of the volume, by name.
inline constexpr const char* UPDT_RECORD_ASIDE = "aside";
// The mark's name once the run has finished or undone everything.
inline constexpr const char* UPDT_RECORD_FINISHED = "finished";
// Room the undo of a run will need on a full volume, taken when the record
// is made and given back when an undo begins.
inline constexpr const char* UPDT_RECORD_ROOM = "room";
// Where the unfinished record is.
inline constexpr const char* UPDT_RECORD_POINTER = "/.kest.record";
// The record's files that prove themselves (they end with their digest).
inline constexpr const char* UPDT_RECORD_JOURNALS[] = {"unfinished", "finished", "manifest", "touched",
                                                       "staged",     "emmc",     "emmc-installing"};

enum class UPDTRecordState {
    None,     // no unfinished run: nothing to resume or undo
    Resumed,  // an unfinished run of this patch, from this directory
    Foreign,  // an unfinished run of another patch, or of this one unpacked elsewhere
    Damaged,  // a record that does not prove itself: nothing may be replaced or undone
    Finished, // a run that finished (or undid) everything, cut before its record went
    // The record is on a volume others could change: nothing of it is
    // believed or acted on (UPDTRecordVolume names the volume).
    UnsafeVolume,
};

// Finds the record of an unfinished run for the run of the patch in
// `patchDir`: on the volume the pointer names, else on the upgrade volume,
// else on any volume of the volume table (an older updater kept no
// pointer, and a pointer may be lost). A pointer whose record is gone while
// it says the record's run had begun to change the boot medium is damage.
// A record of another installed system is retired here (Finished, logged);
// what a run left before its first change goes (logged); anything at the
// record's name that is not root's private directory is moved aside
// (logged), and so is a directory of root's there that does not prove to be
// a record. Finished: the caller completes the close (UPDTRecordClose)
// and opens again.
UPDTRecordState UPDTRecordOpen(const char* patchDir);
// The volume that holds the record (the upgrade volume when there is none).
const char* UPDTRecordVolume();
// Gives back the room taken for an undo: called as an undo begins.
void UPDTRecordFreeRoom();
// Whether the record exists now (found, or begun by this run).
bool UPDTRecordActive();
// Makes the record unless it exists: whatever a finished run left at the
// record's name goes first; then the directory is made and synced on the
// volume, then the mark is written. 0, or -1 (logged).
int UPDTRecordBegin();
// Retires the record: its mark is renamed "finished", synced, and with it
// the run counts as finished or undone. 0, or -1 (logged).
int UPDTRecordRetire();
// Closes the record: retires it unless that is done, then removes
// everything else of it. 0 when it is all gone; otherwise the rest stays
// for the next run to remove (logged).
int UPDTRecordClose();
// The record's last good copy failed its check: from now on nothing may be
// backed up over it, restored from it, or removed, and the user is told
// the appliance needs recovery.
void UPDTRecordSetDamaged(const char* why);
bool UPDTRecordDamaged();
// Whether the record says its run began to change the boot medium (a flash
// extent, or the eMMC boot files): until it is finished or undone, the
// medium may be neither the old one nor the new one.
bool UPDTRecordMediumChanged();
// Called before each change to the boot medium: the first time, the pointer
// is rewritten (synced) to say the medium is being changed, so that a
// record lost from now on is known for damage, never taken for what a run
// left before its first change. 0, or -1 (logged): the medium must not be
// changed.
int UPDTRecordMediumChanging();

// The patch directory the record's run applied (this run's when it has
// none). A payload moved out of a patch goes back only there.
const std::string& UPDTRecordPatchDir();
// The identity of the patch in `patchDir` ("" when it has no VERSION).
std::string UPDTPatchIdentity(const char* patchDir);
// The identity of the patch the record's run applied.
const std::string& UPDTRecordPatchIdentity();

// The record directory (path, for log lines and commands) and its
// descriptor (-1 when there is no record directory).
std::string UPDTRecordDir();
int UPDTRecordFd();
// The upgrade volume, opened once for the run (-1 when it did not open).
int UPDTVolumeFd();
// The path of `name` inside the record directory.
std::string UPDTRecordPath(const char* name);

// Appends `line` to the journal `name`: the journal is rewritten whole,
// with its digest, synced (file and directory) before it returns. 0, or -1
// with errno (a journal that does not check marks the record damaged).
int UPDTRecordAppend(const char* name, const std::string& line);
// Whether journal `name` holds `line`.
bool UPDTRecordHas(const char* name, const std::string& line);
// The lines of journal `name`, in the order they were written; none when
// it does not exist, and nothing (logged, the record marked damaged) when it
// exists but cannot be read or does not check: a journal read in part
// would undo or keep only part of a run.
std::optional<std::vector<std::string>> UPDTRecordLines(const char* name);
// Writes `name` in the record whole, ending with its digest: a temporary
// file synced and renamed. 0, or -1.
int UPDTRecordWrite(const char* name, const std::string& content);
// Whether `name` exists in the record.
bool UPDTRecordExists(const char* name);
// Removes `name` (a file, or a directory with all below it) from the
// record. 0, or -1 with errno.
int UPDTRecordRemove(const char* name);
// Opens the record's file `name` for reading, only if it is root's sole
// regular file; an invalid descriptor (errno set) otherwise.
klib::UniqueFd UPDTRecordOpenFile(const char* name);
// CRC-32 and length of the record's file `name` (root's sole regular
// file). False when it cannot be read whole.
bool UPDTRecordFileCrc(const char* name, uint32_t* crc, int64_t* bytes);
// The same for the file open as `fd`, from its offset to its end.
bool UPDTRecordFdCrc(int fd, uint32_t* crc, int64_t* bytes);
// The parsers of what the record's files hold, on their own for the
// fuzzer. The content of a sealed `text` (nothing when it does not prove
// itself; a legacy record's file may carry no digest line at all).
std::optional<std::string> UPDTRecordUnseal(const std::string& text, bool legacy);
// A mark's content: its installed system, patch and patch directory.
bool UPDTRecordParseMark(const std::string& content, bool legacy, std::string& system, std::string& patch,
                         std::string& dir);
// A pointer's content: the volume, its file system's id, and what the boot
// medium held when the record was begun ("-": nothing to check; "" in the
// older updater's pointer, which has no such line).
bool UPDTRecordParsePointer(const std::string& content, std::string& volume, std::string& fsid, std::string& medium);

// Creates `name` in the record for writing, replacing an earlier one: a new
// file of root's alone. An invalid descriptor (errno set) on failure.
klib::UniqueFd UPDTRecordCreateFile(const char* name);
