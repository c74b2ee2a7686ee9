// The FIS partition table read by the MTD update: the flash as it was
// before the update, kept for the rollback until the end of the run.
#pragma once

#include <klib/mtd.h>

#include "updater/boot/boot.h"

extern KestFisEntry* gFisTable;
extern int gFisCount;
void UPDTFreeFisTable();

// The eMMC boot partition update and its restore (rollback).
UPDTMediumResult UPDTEmmcUpdate(const char* patchDir);
// 0, or -1 when a boot file could not be restored.
int UPDTEmmcRestore();
// Whether the run's record says the boot files were being replaced.
bool UPDTEmmcInstallBegun();
// Checks the record's copies of the boot files without changing anything.
// 0 when they check or there are none; -1 with the record marked damaged.
int UPDTEmmcBackupChecks();
// Whether UPDTMtdRestoreRecorded needs the flash mapped first: this run
// did not read the flash, and the run's record says partitions were changed.
bool UPDTMtdRestoreNeedsMap();
// The flash partitions the run's record says were changed, put back from
// the record's backup; the flash must be mapped first when
// UPDTMtdRestoreNeedsMap says so. 0 when there was nothing to restore or
// all of it was; -1 otherwise.
int UPDTMtdRestoreRecorded(const char* patchDir);
// Takes up the record's flash backup for UPDTMtdRestoreRecorded, when this
// run's boot stage did not: the copies are checked, nothing is changed. 0,
// or -1 with the record marked damaged (the flash was changed and its
// backup does not check).
int UPDTMtdRestorePrepare(const char* patchDir);
// Maps the flash partitions and prepares the MTD image rows, unless the
// boot stage already did. 0, or -1 (logged).
int UPDTBootMapFlash();
