// Mounted file systems: what is mounted where, of what kind, how full;
// mount point lists; free space; directory creation.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <klib/list.h>

struct FS_INFO {
    char path[256];    // the mount point as asked for
    char device[256];  // first column of /proc/mounts
    uint64_t avail;    // bytes available to unprivileged users
    uint64_t total;    // bytes of the file system
    int state;         // 2 read-only or corrupt, else 1
    int type;          // KLIB_FS_* kind
    uint64_t ffree;    // free inodes
    uint64_t files;    // inodes
};

inline constexpr int KLIB_FS_STATE_RW = 1;
inline constexpr int KLIB_FS_STATE_RO = 2;

inline constexpr int KLIB_FS_FAT = 0;
inline constexpr int KLIB_FS_EXT3 = 1;
inline constexpr int KLIB_FS_EXT4 = 2;
inline constexpr int KLIB_FS_BTRFS = 3;
inline constexpr int KLIB_FS_NTFS = 5;
inline constexpr int KLIB_FS_CIFS = 6;
inline constexpr int KLIB_FS_HFSPLUS = 7;
inline constexpr int KLIB_FS_ISO9660 = 8;
inline constexpr int KLIB_FS_UDF = 9;
inline constexpr int KLIB_FS_GLUSTER = 10;
inline constexpr int KLIB_FS_UBIFS = 11;
inline constexpr int KLIB_FS_GVFS = 12;
inline constexpr int KLIB_FS_AUFS = 13;
inline constexpr int KLIB_FS_NFS = 14;
inline constexpr int KLIB_FS_EXFAT = 18;
inline constexpr int KLIB_FS_HBKPVFS = 20;
inline constexpr int KLIB_FS_DEDUP = 22;

struct FS_PATH_FILTER {
    const char* prefix;  // mount points must begin with it (null: any)
    int flags;           // 0 any; bit 0 "rw" mounts; bit 1 "ro" mounts
};

// One FS_INFO per requested mount point (null where not mounted) in a new
// array (free()); the number found, or -1.
int FSInfoGetAll(const KLIBCSzList* paths, FS_INFO*** result);
// 1 with the record, 0 when `path` is not a mount point, -1.
int FSInfoGet(const char* path, FS_INFO** result);
void FSInfoFree(FS_INFO* info);
// Appends the accepted mount points, in mount-table order. 0, or -1.
int KLIBCFSPathEnum(const FS_PATH_FILTER* filter, KLIBCSzList** list);
// Bytes available at `path`, 0 on any failure.
uint64_t KLIBCFSGetFSAvailSize(const char* path);
// Creates `path` and its parents with owner and mode (-1: leave), replacing
// non-directories when `replace`. *end points at the failing component on
// failure, at the end on success. 0, or -1 (KLIB_ERR_BAD_ARGUMENT,
// KLIB_ERR_NO_MEMORY, KLIB_ERR_EXISTS, KLIB_ERR_NOT_DIR, KLIB_ERR_MKDIR).
int KESTFSMkdirP(const char* path, const char** end, bool replace, uid_t uid, gid_t gid, int mode);
