// Named advisory locks over the lock files under /run/kestsdk/lock, taken
// all or nothing with a timeout, counted per thread, forgotten by children.
#pragma once

#include <cstdint>
#include <cstdio>

enum : uint32_t {
    KLIB_LOCK_SH = 1,
    KLIB_LOCK_EX = 2,
    KLIB_LOCK_NB = 4,
    KLIB_LOCK_UN = 8,
    KLIB_LOCK_OP_MASK = 0xF,

    KLIB_LOCK_PW = 1U << 4,
    KLIB_LOCK_GR = 1U << 5,
    KLIB_LOCK_SMB = 1U << 6,
    KLIB_LOCK_RC = 1U << 7,
    KLIB_LOCK_HOST = 1U << 8,
    KLIB_LOCK_EXPORTS = 1U << 9,
    KLIB_LOCK_NW = 1U << 10,
    KLIB_LOCK_KESTINFO = 1U << 11,
    KLIB_LOCK_APPLE = 1U << 12,
    KLIB_LOCK_SNMP = 1U << 13,
    KLIB_LOCK_WIN = 1U << 14,
    KLIB_LOCK_TAPEBKP = 1U << 15,
    KLIB_LOCK_CONNECT = 1U << 16,
    KLIB_LOCK_USBIDMAP = 1U << 17,
    KLIB_LOCK_DUSERUID = 1U << 18,
    KLIB_LOCK_DUSERGID = 1U << 19,
    KLIB_LOCK_FSTAB = 1U << 20,
    KLIB_LOCK_HOTSWAP = 1U << 21,
    KLIB_LOCK_SPACE = 1U << 22,
    KLIB_LOCK_TTYS1 = 1U << 23,
    KLIB_LOCK_SRVMGR = 1U << 24,
    KLIB_LOCK_KESTMOUNT = 1U << 25,
    KLIB_LOCK_LUNBKPTASK = 1U << 26,
    KLIB_LOCK_LUNBKP_ENV = 1U << 27,
    KLIB_LOCK_PKG = 1U << 28,
    KLIB_LOCK_FTP_CURRLOG = 1U << 29,
    KLIB_LOCK_SSHD_REFERNCE = 1U << 30,
    KLIB_LOCK_SFTP_CURRLOG = 1U << 31,
};

inline constexpr const char* KLIB_LOCK_DIR = "/run/kestsdk/lock";

struct KLIBCFileLockRow {
    FILE* stream;      // open while this thread holds the lock
    const char* path;  // "" in the terminating row
    uint32_t id;       // 0 in the terminating row
    int count;         // times taken without release
    int mode;          // 5 shared, 6 exclusive
};

// Takes every lock in `request` (ids ORed with the flock operation in bits
// 0-3) within `timeout` seconds (-1: for ever, 0: one attempt). 0, or -1
// (KLIB_ERR_LOCK) with nothing of the request held.
int KLIBCFileLock(uint32_t request, int timeout);
// Releases the given ids once. 0, or -1 (KLIB_ERR_UNLOCK).
int KLIBCFileUnlock(uint32_t ids);
// Creates missing lock files. 0 when all exist, -1 (KLIB_ERR_OPEN).
int KLIBCFileLockCheckDir();
// The calling thread's table; the last row has id 0.
KLIBCFileLockRow* KLIBCFileLockTableGet();
// Forgets every lock of this thread's table (for children). 0, or -1.
int KLIBCFileLockCloseAll();
