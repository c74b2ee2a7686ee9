// Sampled file checksums and checksum list verification.
#pragma once

#include <sys/types.h>

#include <cstdint>

inline constexpr const char* KLIB_CKSUM_LIST = "checksum.kest";
inline constexpr const char* KLIB_CKSUM_TMP = "/tmp/cksum.tmp";

// The sample of a file: the sum of four bytes at an offset. *offset in: a
// requested offset plus the file size, or negative for a pseudo-random one;
// out: the offset used. 0, or KLIB_ERR_STAT, KLIB_ERR_OUT_OF_RANGE,
// KLIB_ERR_OPEN, KLIB_ERR_SEEK, KLIB_ERR_READ (returned, not recorded).
uint32_t KLIBCCksumSample(const char* path, int64_t* offset, int64_t* sum, int64_t* size);
// Verifies `dir` against its checksum.kest. 0 when it matches, else a code:
// KLIB_ERR_CKSUM_NO_DIR, KLIB_ERR_OPEN, KLIB_ERR_CKSUM_MISMATCH, KLIB_ERR_STAT,
// KLIB_ERR_SYSTEM, KLIB_ERR_WRITE, or one of KLIBCCksumSample.
uint32_t KLIBCCksumCheckDir(const char* dir);
// 0 when the first two words of /tmp/cksum.tmp are `crc` and `size`.
uint32_t KLIBCCksumCompareTmp(const char* crc, const char* size);
