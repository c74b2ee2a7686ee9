/*
 * Appends to an existing list the mount points that pass an optional filter, leaving out aufs
 * entries. The public function runs the shared reader on the kernel's table.
 */
#include <klib/fs.h>

#include <mntent.h>

#include <cstring>

#include "core/log.hpp"
#include "fs/fs_internal.hpp"

int KLIBCFSPathEnum(const FS_PATH_FILTER* filter, KLIBCSzList** list)
{
    return klib::fs::path_enum(KLIB_PROC_MOUNTS, filter, list);
}

int klib::fs::path_enum(const char* mounts, const FS_PATH_FILTER* filter, KLIBCSzList** list)
{
    if (list == nullptr || *list == nullptr) {
        KLOG_PRI(LOG_DEBUG, "bad parameter");
        return -1;
    }
    FILE* table = ::setmntent(mounts, "re");
    if (table == nullptr) {
        KLOG_PRI(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent entry {};
    char buf[4096];
    while (::getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        if (filter != nullptr) {
            // This compares plain text, not path components: the prefix "/mnt/a" also accepts
            // "/mnt/ab".
            if (filter->prefix != nullptr && std::strncmp(entry.mnt_dir, filter->prefix, std::strlen(filter->prefix)) != 0) {
                continue;
            }
            if (filter->flags != 0) {
                // Flags 1 accepts "rw" mounts, 2 accepts "ro" and 3 accepts both; a nonzero value
                // with neither bit, such as 4, rejects every entry.
                bool rw = std::strncmp(entry.mnt_opts, "rw", 2) == 0 && (filter->flags & 1) != 0;
                bool ro = std::strncmp(entry.mnt_opts, "ro", 2) == 0 && (filter->flags & 2) != 0;
                if (!rw && !ro) {
                    continue;
                }
            }
        }
        (void)KLIBCSzListPush(list, entry.mnt_dir);
    }
    ::endmntent(table);
    return 0;
}
