// Sampled file checksums and checksum list verification.
#pragma once

#include <sys/types.h>

#include <cstdint>

inline constexpr const char* KLIB_CKSUM_LIST = "checksum.kest";
// The temporary file's name inside the run's private work directory
// (KLIBCFileWorkPath): never a fixed name in the shared /tmp.
inline constexpr const char* KLIB_CKSUM_TMP = "cksum.tmp";

// The sample of a file: the sum of four bytes at an offset. *offset in: a
// requested offset plus the file size, or negative for a pseudo-random one;
// out: the offset used. 0, or KLIB_ERR_STAT, KLIB_ERR_OUT_OF_RANGE,
// KLIB_ERR_OPEN, KLIB_ERR_SEEK, KLIB_ERR_READ (returned, not recorded).
uint32_t KLIBCCksumSample(const char* path, int64_t* offset, int64_t* sum, int64_t* size);
// Verifies `dir` against its checksum.kest. 0 when it matches, else a code:
// KLIB_ERR_CKSUM_NO_DIR, KLIB_ERR_OPEN, KLIB_ERR_CKSUM_MISMATCH, KLIB_ERR_STAT,
// KLIB_ERR_SYSTEM, KLIB_ERR_WRITE, or one of KLIBCCksumSample.
// A list line longer than 511 characters, a read error of the list, an empty
// line and totals beyond 64 bits fail the check; only the end of the file
// ends the list.
uint32_t KLIBCCksumCheckDir(const char* dir);
// Verifies the file `name` of `dir` against the lines of dir's checksum.kest
// that name it, as KLIBCCksumCheckDir verifies them. 0 when they match;
// KLIB_ERR_NO_ENTRY when there is no list or no line names the file; any
// other code of KLIBCCksumCheckDir when they do not match.
uint32_t KLIBCCksumCheckListed(const char* dir, const char* name);
// Verifies `path`, which holds what the list of `dir` calls `name`, against
// the lines of that list: the line of `name` itself, and the lines of the
// files below `name`/ against the same files below `path` (a staged copy of
// a payload the list names under its place in `dir`). Results as for
// KLIBCCksumCheckListed.
uint32_t KLIBCCksumCheckListedAs(const char* dir, const char* name, const char* path);
// 0 when the first two words of the temporary file (the checksum tool's
// output for the file last verified by this process) are `crc` and `size`.
uint32_t KLIBCCksumCompareTmp(const char* crc, const char* size);
