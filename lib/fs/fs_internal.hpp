// The mount table readers over a table file of the caller's choice: the
// operations read the kernel's; the fuzz targets feed their own.
#pragma once

#include <klib/fs.h>

inline constexpr const char* KLIB_PROC_MOUNTS = "/proc/mounts";

namespace klib::fs {

int info_get_all(const char* mounts, const KLIBCSzList* paths, FS_INFO*** result);
int path_enum(const char* mounts, const FS_PATH_FILTER* filter, KLIBCSzList** list);

}  // namespace klib::fs
