// The upgrade run: the ordered walk from the patch directory to the final
// report, with the rollback when a late stage fails.
#pragma once

// Upgrade run. The result code (0 on success).
int UPDTRunUpgrade(const char* argv0);
// The patch's small-update gate: the patch is for the installed model.
bool UPDTCheckSmallUpdateUnique(const char* patchDir);
// Dumps the PostgreSQL databases of the builds whose data needs it before
// an upgrade; a failure is logged only.
void UPDTDumpPgsql();
