// The storage manager's volume table, the volume list built from it, and
// volume paths.
#pragma once

#include <cstdint>

inline constexpr const char* KLIB_VOLUME_TABLE = "/run/keststorage/volumetab";

inline constexpr int KLIB_VOL_STATUS_NORMAL = 1;
inline constexpr int KLIB_VOL_STATUS_CRASHED = 2;
inline constexpr int KLIB_VOL_TASK_NONE = 1;
inline constexpr int KLIB_VOL_TASK_BUILDING = 2;

inline constexpr int KLIB_VOL_CNR_CROSS = 1;
inline constexpr int KLIB_VOL_CNR_INTERNAL = 2;
inline constexpr int KLIB_VOL_CNR_EUNIT = 4;
inline constexpr int KLIB_VOL_CNR_OTHER = 8;

inline constexpr int KLIB_VOL_LOC_INTERNAL = 1;
inline constexpr int KLIB_VOL_LOC_EUNIT = 2;
inline constexpr int KLIB_VOL_LOC_USB = 4;
inline constexpr int KLIB_VOL_LOC_ESATA = 8;
inline constexpr int KLIB_VOL_LOC_INTERNAL_MASK = 3;
inline constexpr int KLIB_VOL_LOC_EXTERNAL_MASK = 12;

inline constexpr int KLIB_VOL_KIND_VOLUME = 1;
inline constexpr int KLIB_VOL_KIND_X = 2;
inline constexpr int KLIB_VOL_KIND_USB = 4;
inline constexpr int KLIB_VOL_KIND_SATA = 8;
inline constexpr int KLIB_VOL_KIND_GLUSTER = 64;

// List flags.
inline constexpr int KLIB_VOL_WITH_GLUSTER_BRICKS = 1;
inline constexpr int KLIB_VOL_WITH_HIDDEN = 2;
inline constexpr int KLIB_VOL_ATTR_HIDDEN = 2;

struct VOLUME_TABLE_ENTRY {
    char device[128];
    char mountPoint[128];
    int status;
    int task;
    int container;
    int location;
    VOLUME_TABLE_ENTRY* next;
};

// Filter answers.
inline constexpr int KLIB_VOL_FILTER_KEEP = 0;
inline constexpr int KLIB_VOL_FILTER_DROP = 1;
inline constexpr int KLIB_VOL_FILTER_KEEP_STOP = 2;
inline constexpr int KLIB_VOL_FILTER_FAIL = 3;

struct VOLUME_TABLE_FILTER {
    int (*callback)(const VOLUME_TABLE_ENTRY* entry, void* data);
    void* data;
};

struct VOLUME_PATH {
    int number;
    int kind;
};

struct VOLUME_ROOT {
    char root[128];
    int kind;
};

struct VOLUME_INFO {
    int number;
    int kind;
    int container;
    int fstype;  // FS_INFO kind, -1 when not mounted
    char device[32];
    int mounted;
    char mountPoint[32];
    uint64_t avail;
    uint64_t total;
    int writable;
    VOLUME_INFO* next;
};

// The table's entries, in reverse file order, into *list. 0 (also when the
// table does not exist: *list untouched), or -1.
int KLIBCVolumeTableEnum(VOLUME_TABLE_ENTRY** list, const VOLUME_TABLE_FILTER* filter);
void KLIBCVolumeTableFree(VOLUME_TABLE_ENTRY* list);
// Filter callback: keeps entries whose location shares a bit with *(int*)mask.
int KLIBCVolumeLocationFilter(const VOLUME_TABLE_ENTRY* entry, void* mask);
// Appends a volume record per table entry to *list. 0, or -1.
int KLIBCVolumeInfoListFromTable(VOLUME_INFO** list, const VOLUME_TABLE_ENTRY* entries, bool single, int flags);
// The internal volumes, sorted by number, or null.
VOLUME_INFO* KLIBCVolumeMountVolInfoEnum(bool single, int flags);
// Internal (kinds bit 1 or 2) and/or external (bit 4 or 8) volumes.
VOLUME_INFO* KLIBCVolumeMountVolAllEnum(bool single, int kinds, int flags);
void KLIBCVolumeInfoListFree(VOLUME_INFO* list);
// 1 parsed, 0 not a supported volume path, -1 bad argument.
int KLIBCVolumePathParse(const char* path, VOLUME_PATH* out);
// The root of the volume holding `path`. 0, or -1.
int KLIBCVolumeRootGet(const char* path, VOLUME_ROOT* out);
// The volume attribute of the volume holding `path`. 0, or -1.
int KLIBCVolumeAttributeGet(const char* path, int* attribute);
// 1 when the volume carries GlusterFS bricks, 0 if not, -1 on failure.
int KLIBCVolumeIsUsedByGlusterfs(const char* path);
// 1 when this appliance is a GlusterFS storage node, 0 if not, negative on failure.
int KLIBCGlusterIsStorageNode();
