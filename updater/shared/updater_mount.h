// Mounting another system's root partition on /tmpRoot, for the checks and
// the stages that read or write it.
#pragma once

inline constexpr const char* UPDT_TMP_ROOT = "/tmpRoot";

// Mounts `device` on /tmpRoot. 0, or the failing command's exit code.
int UPDTMountRoot(const char* device);
// Mounts the system partition on /tmpRoot. 0, or non-zero when its device
// is unknown or UPDTMountRoot failed.
int UPDTMountSystemPartition();
// Unmounts `path`. The unmount command's exit code.
int UPDTUmount(const char* path);
