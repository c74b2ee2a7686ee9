// Version records, upgrade path and space checks.
#pragma once

#include <cstdint>
#include <cstdio>

// Result codes of the version checks.
enum : int {
    UPDT_ERR_SYSTEM_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYSTEM_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_NUMBER = 10,
    UPDT_ERR_MODEL = 12,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_TOO_OLD = 20,
};

// The oldest installed build that a patch of this release accepts, less
// one: the upgrade path and the full-volume check refuse it alike.
inline constexpr int UPDT_LAST_TOO_OLD_BUILD = 7320;

struct UPDTSystemVersion {
    int majorversion;
    int minorversion;
    int version;
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

struct UPDTPatchVersion {
    char unique[129];
    char productversion[33];
    int majorversion;
    int minorversion;
    int buildphase;
    int buildnumber;
    int version;
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kesthdpackimgextractsize;
};

// Reads the installed system under `root` ("/" or "/tmpRoot"). 0, or -1
// with *code set (6 or 8).
int UPDTGetSystemVersion(const char* root, UPDTSystemVersion* rec, int* code);
// Reads the patch's VERSION in `dir`. 0, or -1 with *code set (7 or 9).
int UPDTGetPatchVersion(const char* dir, UPDTPatchVersion* rec, int* code);
// The upgrade-path rule. 0, or -1 with *code set (10, 13 or 20).
int UPDTCheckUpgradePath(const UPDTSystemVersion* sys, const UPDTPatchVersion* patch, bool networkInstall,
                         bool sameBuildAllowed, int* code);
// The model rule: both model identifiers equal in their first 128 bytes,
// ignoring ASCII case. Logs the pair when they differ.
bool UPDTSameModel(const char* installed, const char* patch);

// The gate of the upgrade run: version records, upgrade path, model, system
// partition and volume space. 0, or a result code.
int CheckPackageSize(bool networkInstall, UPDTPatchVersion* rec);
// 1 when the system partition can take `sizeKb` unpacked (plus 10 MB).
int UPDTCheckSystemPartition(int64_t sizeKb);
// 1 when the system partition of `sectors` is a small layout the upgrade
// enlarges.
int UPDTSystemPartitionResizable(int64_t sectors);
// Size in 512-byte sectors of partition `number` of `disk` (with or
// without "/dev/"), with its start sector and type id; -1 on failure.
long long RCPartitionConfigs(int number, const char* disk, unsigned long long* start, unsigned* id);
// The reading half of RCPartitionConfigs: the first line of the sfdisk
// listing on `in` (at most 255 bytes; the rest is read and dropped), as
// device, start, end, sectors and id followed by a blank. The sectors, or -1.
long long RCReadPartitionLine(FILE* in, unsigned long long* start, unsigned* id);

enum class UPDTSpace { Room, NoRoom, Error };
// Whether one internal volume under /volume has more than `needKb` free
// (or every mounted volume is external).
UPDTSpace UPDTVolumeSpaceRule(const char* caller, int64_t needKb);
// Whether every internal volume with iSCSI LUNs keeps more than 100 MiB
// free. On failure `volume` names the volume (cut to 31 bytes), if any.
bool UPDTLunSpaceRule(char (&volume)[32]);
