// The boot image stage and the recover patch verification.
#pragma once

enum class UPDTBootOutcome {
    Finished,   // go on with staging
    Failed,     // stage letter and result code set; end of the run
    FailedCwd,  // its own opening of "." failed; straight to the failure report
    Rollback,   // stage letter and result code set; roll back first
};

// Updates the boot medium unless the patch holds `noflashupdate`.
UPDTBootOutcome UPDTBootUpdate(const char* patchDir, char* stage, int* result);
// Restores what the boot image stage changed, and removes staged files.
void UPDTBootRollBack();
// Releases the kernel's MTD driver buffer. 0, or -1 with errno.
int UPDTBootRelease();
// Verifies `dir` against its checksum file. 0, or -1.
int KESTBootVerifyPatch(const char* dir);
