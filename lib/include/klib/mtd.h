// MTD flash primitives: partitions by name, geometry, lock, erase, the FIS
// directory, and the appliance kernel's two requests that move a partition
// and rewrite a FIS directory entry.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstdint>

// The kernel's MTD user interface, as its requests lay the data out.
struct KestMtdInfo {
    uint8_t type;
    uint32_t flags;
    uint32_t size;       // bytes of the device
    uint32_t erasesize;  // bytes of one erase block
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(KestMtdInfo) == 32);

struct KestMtdErase {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(KestMtdErase) == 8);

// RedBoot's image descriptor in the FIS directory, 256 bytes each.
struct KestFisEntry {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    uint8_t padding[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(KestFisEntry) == 256);

// The part of an entry the appliance kernel rewrites.
struct KestFisUpdate {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(KestFisUpdate) == 28);

struct KestMtdGeometry {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(KestMtdGeometry) == 8);

inline constexpr unsigned long KEST_MEMGETINFO = _IOR('M', 1, KestMtdInfo);
inline constexpr unsigned long KEST_MEMERASE = _IOW('M', 2, KestMtdErase);
inline constexpr unsigned long KEST_MEMLOCK = _IOW('M', 5, KestMtdErase);
inline constexpr unsigned long KEST_MEMUNLOCK = _IOW('M', 6, KestMtdErase);
inline constexpr unsigned long KEST_MEMSETGEOMETRY = _IOW('M', 22, KestMtdGeometry);
inline constexpr unsigned long KEST_MEMSETFISENTRY = _IOW('M', 23, KestFisUpdate);
static_assert(KEST_MEMGETINFO == 0x80204D01 && KEST_MEMERASE == 0x40084D02 && KEST_MEMLOCK == 0x40084D05 &&
              KEST_MEMUNLOCK == 0x40084D06 && KEST_MEMSETGEOMETRY == 0x40084D16 && KEST_MEMSETFISENTRY == 0x401C4D17);

// The appliance kernel's MTD driver buffer call (argument 1 reserve, 0 release,
// passed as a long). 405 is free only in the 64-bit ABIs: the 32-bit ones
// number clock_adjtime64 so.
#if !(defined(__aarch64__) || defined(__x86_64__)) || !defined(__LP64__)
#error "the MTD driver buffer call is known only on 64-bit AArch64 and x86_64"
#endif
inline constexpr long KEST_SYS_MTD_BUFFER = 405;

// MTD number of the partition whose name begins with `name`, or -1.
int KESTMTDFindPartByName(const char* name);
int KESTMTDGetDeviceInfo(const char* device, void* buf, size_t len);
// mode 1 locks, anything else unlocks the whole device.
int KESTMTDILock(const char* device, int mode);
int KESTMTDUnlock(const char* device);
int KESTMTDErasePartition(const char* device);
int KESTMTDOpenPartition(const char* device, int flags);
int KESTMTDErasePartitionRange(int fd, const char* device, uint32_t start, uint32_t length);
int KESTMTDModifyPartitionSize(const char* device, uint32_t offset, uint32_t size);
// Entries of the FIS directory on `device` into `buf` (or only measured
// when `buf` is null and `capacity` 0); *bytes gets 256 x entries. The
// number of entries, or -1.
int KESTMTDGetPartitionInfo(const char* device, KestFisEntry* buf, int capacity, int* bytes);
int KESTMTDModifyFISEntry(const char* device, const KestFisUpdate* entry);
