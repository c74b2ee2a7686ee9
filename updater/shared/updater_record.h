// The record of an upgrade run that has begun to change the appliance. It
// lives in the patch directory's "b@ckup", beside the flash backup, with a
// mark ("unfinished") that says: the boot medium, the upgrade volume and
// the patch may hold changes of a run of this patch that did not finish.
// The backups and journals kept with the mark are what a rerun needs to
// finish the job, or to undo it down to the appliance of before the first
// run. The record is made before the first change, and closed (its mark
// first) only once the run has finished or undone everything; without its
// mark, whatever is left of a record is a leftover of a finished run.
//
// What needs the upgrade volume's own file system (the things staging
// moves aside there) is kept in "kestb@ckup/staged" on that volume.
#pragma once

#include <string>
#include <vector>

// The mark's name inside the record directory.
inline constexpr const char* UPDT_RECORD_MARK = "unfinished";
// The record directory's name inside the patch directory.
inline constexpr const char* UPDT_RECORD_DIR = "b@ckup";

// Remembers the patch directory for the run. True when an earlier run of
// this patch left its record: this run then resumes it.
bool UPDTRecordOpen(const char* patchDir);
// Whether the run found the record of an earlier run when it opened it.
bool UPDTRecordResumed();
// Whether the record exists now.
bool UPDTRecordActive();
// Makes the record unless it exists: what a finished run left of its record
// is discarded first, then the directory is made and synced in the patch
// directory, then the mark is written. 0, or -1 (logged).
int UPDTRecordBegin();
// The patch directory the record belongs to ("" before Open).
const std::string& UPDTRecordPatchDir();
// The path of `name` inside the record directory ("" before Open).
std::string UPDTRecordPath(const char* name);
// Where staging keeps aside, on the upgrade volume, what it replaces there.
std::string UPDTRecordAsideDir();
// Appends `line` to the journal `name`, synced (file and directory) before
// it returns. 0, or -1 with errno.
int UPDTRecordAppend(const char* name, const std::string& line);
// Whether journal `name` holds `line`.
bool UPDTRecordHas(const char* name, const std::string& line);
// The lines of journal `name`, in the order they were written.
std::vector<std::string> UPDTRecordLines(const char* name);
// Writes `name` in the record whole: a temporary file synced and renamed.
// 0, or -1.
int UPDTRecordWrite(const char* name, const std::string& content);
// Whether `name` exists in the record.
bool UPDTRecordExists(const char* name);
// Closes the record: the mark goes first, synced, and with it the run is
// finished or undone; then what was kept aside on the volume, then the
// directory. The exit code of the directory's removal (0 when it went).
int UPDTRecordClose();
