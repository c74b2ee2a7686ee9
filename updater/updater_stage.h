// Staging the patch on the upgrade volume, and the recover patch.
#pragma once

#include "updater/preflight/preflight.h"

// Each returns 0 on success, -1 after logging the failure.
int UPDTBackupRecoverPatch(const char* patchDir);
int UPDTStageArchive(const char* patchDir, const UPDTPatchVersion* patch);
int UPDTStageExtras(const char* patchDir);
int UPDTCopySasTool(const char* patchDir);
// Removes what staging put on the upgrade volume.
void UPDTCleanStaged();
// Removes the upgrade mark of the package services on the one build that
// sets it.
void ResetServiceUpgradeReason();
