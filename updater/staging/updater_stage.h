// Staging the patch on the upgrade volume, and the recover patch.
#pragma once

#include <cstddef>

#include "updater/preflight/preflight.h"

inline constexpr int UPDT_PATCH_SLOT = 256;
// The recover patch, below the root of the system partition.
inline constexpr const char* UPDT_RECOVER_PATCH_DIR = "/.kest/patch";
// The staging journal in the run's record, and its steps for the recover
// patch ("recover keep": there was one before, kept aside until the record
// closes; "recover none": there was none; "recover done": the new one is
// in place, whole).
inline constexpr const char* UPDT_STAGING_JOURNAL = "staged";
inline constexpr const char* UPDT_RECOVER_STEP = "recover";

// Stages hda1.tgz on the upgrade volume, decompressed or moved by the space
// rule, with its checksum file, once it matches the patch's checksum list;
// an archive an earlier run of the patch already moved is checked and
// kept. 0, or -1 after logging and cleaning up; a moved archive is moved
// back into the patch directory, so that the patch stays whole.
int UPDTStageArchive(const char* patchDir, const UPDTPatchVersion* patch);
// Writes checksum.kest beside the staged archive. 0, or -1.
int UPDTWriteArchiveChecksum(const char* archive);
// Moves packages, indexdb.txz, kesthdpack_img.txz and sas_fw_upgrade_tool;
// failures are logged only.
void UPDTStageExtras(const char* patchDir);
// Copies sas_fw_upgrade_tool; failures are logged only.
void UPDTCopySasTool(const char* patchDir);
// Undoes what staging did under the run's record (this run's and an
// unfinished earlier run's), the latest step first, each step retired from
// the journal once undone, so that an undo cut short or run again never
// does a step twice: moved payload goes back into the patch it came from,
// what was made on the volume goes, what it held before comes back, and
// the recover patch of before is put back. Nothing else on the volume is
// touched. 0 when everything is undone; -1 (logged) when a step could not
// be, which stays in the journal for the next run.
int UPDTCleanStaged();
// Puts back the recover patch of before the record's first run
// (`hadEarlier`), or none, and removes what interrupted builds left. 0, or
// -1 (logged).
int UPDTUndoRecoverPatch(bool hadEarlier);
// Whether the run's record keeps an earlier recover patch aside.
bool UPDTRecoverPatchAside();
// Removes the recover patch the finished run kept aside (or puts it back
// when no new one took its place). 0, or -1 when it could not be done.
int UPDTDropEarlierRecoverPatch();
// Whether an undo left on the volume what the next boot would install: the
// staged archive or its checksum file that the record's run put there.
bool UPDTStagedSystemLeft();
// Names of the patch files that belong to the recover patch, into 256-byte
// slots. 0; -1 missing argument; -5 directory does not open; -7 table full.
int UPDTGetSysPatchFiles(const char* dir, char (*slots)[UPDT_PATCH_SLOT], size_t tableBytes, int* count);
// Copies the recover patch onto the system partition: built beside the
// earlier one and swapped into its place only when whole and synced. 0, or
// -1 with the earlier recover patch as it was.
int UPDTBackupRecoverPatch(const char* patchDir);
