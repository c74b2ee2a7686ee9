// The patch's own payload against the patch's checksum list, before it is
// flashed or staged.
#pragma once

// 0 when the patch's checksum.kest does not name `name` or when the file
// matches every line that names it; -1 after logging which file failed.
int UPDTCheckPayload(const char* patchDir, const char* name);
// UPDTCheckPayload for every boot image the patch brings. 0, or -1.
int UPDTCheckBootImages(const char* patchDir);
