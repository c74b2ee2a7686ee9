/*
 * Looks up mounted file systems in one pass over the mount table, matching each entry against the
 * requested mount points. A match is sized with statfs and classified by type name, then by magic
 * number. The result array keeps the order of the request, with null where nothing was found. The
 * single-path lookup wraps its path in a one-element list and hands the record on to its caller.
 */
#include <klib/fs.h>

#include <mntent.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "fs/fs_internal.hpp"

namespace {

struct Kind {
    const char* name;
    int kind;
};

constexpr Kind kByName[] = {
    {"ext4", KLIB_FS_EXT4},           {"fuse.glusterfs", KLIB_FS_GLUSTER}, {"fuse.gvfsd-fuse", KLIB_FS_GVFS},
    {"fuse.kesthbkpvfs", KLIB_FS_HBKPVFS}, {"fuseblk.ntfs", KLIB_FS_NTFS}, {"fuse.ntfs", KLIB_FS_NTFS},
    {"fuse.kestdedup-fused", KLIB_FS_DEDUP},
};

struct Magic {
    unsigned long magic;
    int kind;
};

constexpr Magic kByMagic[] = {
    {0x4D44, KLIB_FS_FAT},       {0xEF53, KLIB_FS_EXT3},      {0x01021994, KLIB_FS_EXT3},
    {0x9123683E, KLIB_FS_BTRFS}, {0x5346544E, KLIB_FS_NTFS},  {0xFE534D42, KLIB_FS_CIFS},
    {0xFF534D42, KLIB_FS_CIFS},  {0x482B, KLIB_FS_HFSPLUS},   {0x9660, KLIB_FS_ISO9660},
    {0x15013346, KLIB_FS_UDF},   {0x24051905, KLIB_FS_UBIFS}, {0x61756673, KLIB_FS_AUFS},
    {0x6969, KLIB_FS_NFS},       {0x2011BAB0, KLIB_FS_EXFAT},
};

// Names are tried first because ext4 shares the magic 0xEF53 with ext3: "ext4" returns from the
// first loop, while "ext3" falls through to the magic table. -1 means an unlisted kind, and the
// caller then drops the entry.
int kind_of(const char* type, unsigned long magic)
{
    for (const Kind& k : kByName) {
        if (std::strcmp(type, k.name) == 0) {
            return k.kind;
        }
    }
    for (const Magic& m : kByMagic) {
        if (m.magic == magic) {
            return m.kind;
        }
    }
    return -1;
}

// Slots may still be null here, which free() accepts.
void free_all(FS_INFO** array, int n)
{
    for (int i = 0; i < n; ++i) {
        FSInfoFree(array[i]);
    }
    std::free(array);
}

}  // namespace

int FSInfoGetAll(const KLIBCSzList* paths, FS_INFO*** result)
{
    return klib::fs::info_get_all(KLIB_PROC_MOUNTS, paths, result);
}

int klib::fs::info_get_all(const char* mounts, const KLIBCSzList* paths, FS_INFO*** result)
{
    if (paths == nullptr || result == nullptr) {
        KLOG("null input found in FSInfoGetAll()");
        return -1;
    }
    FILE* table = ::setmntent(mounts, "re");
    if (table == nullptr) {
        KLOG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int n = paths->count;
    // At least one slot is allocated, since calloc of zero may return null and an empty request
    // would look like lack of memory. The zeroed slots also mark the paths not yet found.
    auto** array = static_cast<FS_INFO**>(std::calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(FS_INFO*)));
    if (array == nullptr) {
        KLOG("Failed to calloc for FS_INFO pointer array");
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        ::endmntent(table);
        return -1;
    }
    int found = 0;
    int next = 0;
    struct mntent entry {};
    char buf[4096];
    // Testing n first keeps the modulo below from dividing by zero on an empty list.
    while (n > 0 && ::getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        // Start after the last path matched: paths asked in table order are
        // found at once.
        int match = -1;
        // With n = 3 and next = 2 the slots are tried as 2, 0, 1. Filled slots are skipped, so a
        // path listed twice needs two table entries to fill both.
        for (int step = 0; step < n; ++step) {
            int i = (next + step) % n;
            if (array[i] == nullptr && std::strcmp(KLIBCSzListGet(paths, i), entry.mnt_dir) == 0) {
                match = i;
                break;
            }
        }
        if (match < 0) {
            continue;
        }
        next = (match + 1) % n;
        auto* info = static_cast<FS_INFO*>(std::calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            KLOG("Failed to calloc for %s", entry.mnt_dir);
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            free_all(array, n);
            ::endmntent(table);
            return -1;
        }
        std::snprintf(info->path, sizeof info->path, "%s", KLIBCSzListGet(paths, match));
        std::snprintf(info->device, sizeof info->device, "%s", entry.mnt_fsname);
        // The options start with "ro" or "rw", so a prefix test is enough; "corrupt" may stand
        // anywhere in them.
        info->state = std::strncmp(entry.mnt_opts, "ro", 2) == 0 || std::strstr(entry.mnt_opts, "corrupt") != nullptr
                          ? KLIB_FS_STATE_RO
                          : KLIB_FS_STATE_RW;
        struct statfs st {};
        // On failure the slot stays null, so a later entry for the same mount point can still fill
        // it.
        if (::statfs(info->path, &st) != 0) {
            KLOG("Failed to statfs %s", info->path);
            FSInfoFree(info);
            continue;
        }
        info->type = kind_of(entry.mnt_type, static_cast<unsigned long>(st.f_type));
        if (info->type < 0) {
            FSInfoFree(info);
            continue;
        }
        // Widening both factors first keeps the product in 64 bits even where the statfs fields
        // are narrower.
        info->avail = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
        info->total = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
        info->ffree = st.f_ffree;
        info->files = st.f_files;
        array[match] = info;
        ++found;
    }
    ::endmntent(table);
    *result = array;
    return found;
}

int FSInfoGet(const char* path, FS_INFO** result)
{
    if (path == nullptr || result == nullptr) {
        KLOG("bad parameter");
        return -1;
    }
    *result = nullptr;
    KLIBCSzList* list = KLIBCSzListAlloc(0);
    if (list == nullptr || KLIBCSzListPush(&list, path) < 0) {
        KLIBCSzListFree(list);
        return -1;
    }
    FS_INFO** array = nullptr;
    int rc = FSInfoGetAll(list, &array);
    KLIBCSzListFree(list);
    // The array stays null when the lookup fails, so rc is -1 here.
    if (array == nullptr) {
        if (rc >= 0) {
            KLOG("FSInfoGetAll(): rgpFSInfo is NULL");
        }
        return rc;
    }
    *result = array[0];
    // Only the array is freed; the record now belongs to the caller, who releases it with
    // FSInfoFree.
    std::free(array);
    return rc;
}

void FSInfoFree(FS_INFO* info)
{
    std::free(info);
}
