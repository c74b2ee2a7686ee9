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
// The boot file backup is no longer needed by a rerun (the run succeeded, or
// the files were put back): it stops counting as the last good copy.
void UPDTEmmcForgetBackup();
