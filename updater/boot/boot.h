// The boot image stage: image sets, the MTD partition map, the medium
// updates (disk and eMMC boot partitions, MTD flash), rollback and release.
#pragma once

#include <cstdint>
#include <cstdio>

#include <klib/mtd.h>

struct PATCH_INFO {
    const char* part;  // MTD partition, or boot file on disk/eMMC media
    const char* file;  // image file in the patch directory
    uint32_t start;
    int64_t datalen;
    uint32_t size;
    int32_t balance;      // spare erase blocks
    int32_t adjust;       // erase blocks the resize plan moves here
    int32_t fneedupdate;  // 1: the image is written
    int32_t required;
};

struct MTD_DEVICE_MAP {
    const char* name;
    char* device;  // "/dev/mtdN", owned; null until mapped
};

inline constexpr int UPDT_MAP_CAPACITY = 15;

extern PATCH_INFO gPatchInfo[5];
extern int gPatchInfoCount;
extern PATCH_INFO gEmmcPatchInfo[3];
extern int gEmmcPatchInfoCount;
extern MTD_DEVICE_MAP gMtdDeviceMap[UPDT_MAP_CAPACITY];
extern char gszDevMtdPartition[16];
extern uint32_t gEraseBlockSize;

enum class UPDTBootOutcome {
    Finished,   // go on with staging
    Failed,     // stage letter and result code set; end of the run
    Rollback,   // stage letter and result code set; roll back first
};

// Updates the boot medium unless the patch holds `noflashupdate`.
UPDTBootOutcome UPDTBootUpdate(const char* patchDir, char* stage, int* result);
// Restores what the run's record says was changed (the boot files, the
// flash partitions, the staged payload), this run's changes and those of an
// unfinished earlier run of the patch. 0, or -1 when part of the boot
// medium could not be restored: the record must then be kept (the message
// file tells the user so).
int UPDTBootRollBack();
// Gives the MTD driver buffer back and frees the map and table. 0, or -1
// when the release failed (logged; the message file is written).
int UPDTBootRelease();
// Verifies `dir` against its checksum file. 0, or -1.
int KESTBootVerifyPatch(const char* dir);

int UPDTUpdateMtdMap();
int UPDTUpdateMtdPartition();
// Makes the map that UPDTUpdateMtdMap and UPDTUpdateMtdPartition built the
// one SzUPDTGetDeviceByName answers from.
void UPDTPublishMtdMap();
void UPDTFreeMtdMap();
const char* SzUPDTGetDeviceByName(const char* name);
int GetIdxByName(const char* name, const KestFisEntry* entries, int count);
int UPDTIsFixedPartition(const char* name);

// The MTD flash update (called by UPDTBootUpdate).
int UPDTInitPatchInfo(const KestFisEntry* entries, int count);
// The resize plan (pure; uses gEraseBlockSize). 0, or -1.
int ErrUPDTAdjustPartitionSize(PATCH_INFO* rows, int count);
int UPDTBackupOldPartition(const KestFisEntry* entries, int count);
int UPDTDoPatch(const KestFisEntry* entries, int count);
int UPDTRollBack(const KestFisEntry* entries, int count);
int UPDTCopyFile(const char* source, const char* dest, int64_t size, size_t bufSize);
int UPDTVerifyFile(const char* source, const char* device, int64_t size, size_t bufSize);
int UPDTGetCksum(const char* path, char (&cksum)[16], char (&size)[16]);
// The first two words of the checksum tool's output (checksum, size), each
// cut at 15 characters; the rest is read and dropped. 0, or -1.
int UPDTReadCksum(FILE* out, char (&cksum)[16], char (&size)[16]);

// Outcome of a medium update: 0 success, else the result code; `rollback`
// tells whether the run must roll back.
struct UPDTMediumResult {
    int code;
    bool rollback;
};
UPDTMediumResult UPDTMtdUpdate(const char* patchDir, bool afterEmmc);
