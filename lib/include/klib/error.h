// Last error record and the update log appender.
#pragma once

#include <cstdint>

inline constexpr uint32_t KLIB_ERR_NONE = 0x0000;
inline constexpr uint32_t KLIB_ERR_BUFFER_TOO_SMALL = 0x0100;
inline constexpr uint32_t KLIB_ERR_NO_MEMORY = 0x0200;
inline constexpr uint32_t KLIB_ERR_LOCK = 0x0400;
inline constexpr uint32_t KLIB_ERR_UNLOCK = 0x0500;
inline constexpr uint32_t KLIB_ERR_GLOB = 0x0600;
inline constexpr uint32_t KLIB_ERR_NO_ENTRY = 0x0700;
inline constexpr uint32_t KLIB_ERR_EXISTS = 0x0800;
inline constexpr uint32_t KLIB_ERR_OPEN = 0x0900;
inline constexpr uint32_t KLIB_ERR_READ = 0x0A00;
inline constexpr uint32_t KLIB_ERR_WRITE = 0x0B00;
inline constexpr uint32_t KLIB_ERR_BAD_ARGUMENT = 0x0D00;
inline constexpr uint32_t KLIB_ERR_KEY_NOT_FOUND = 0x2000;
inline constexpr uint32_t KLIB_ERR_SEEK = 0x2600;
inline constexpr uint32_t KLIB_ERR_STAT = 0x2700;
inline constexpr uint32_t KLIB_ERR_RENAME = 0x2800;
inline constexpr uint32_t KLIB_ERR_EXEC = 0x2A00;
inline constexpr uint32_t KLIB_ERR_CKSUM_NO_DIR = 0x3100;
inline constexpr uint32_t KLIB_ERR_OUT_OF_RANGE = 0x3200;
inline constexpr uint32_t KLIB_ERR_CKSUM_MISMATCH = 0x3800;
inline constexpr uint32_t KLIB_ERR_MKDIR = 0x3C00;
inline constexpr uint32_t KLIB_ERR_JSON = 0x4000;
inline constexpr uint32_t KLIB_ERR_CONVERT = 0x8000;
inline constexpr uint32_t KLIB_ERR_SYSTEM = 0x8100;
inline constexpr uint32_t KLIB_ERR_VOLUME_INFO = 0x8300;
inline constexpr uint32_t KLIB_ERR_FORK = 0x9700;
inline constexpr uint32_t KLIB_ERR_NOT_DIR = 0xA100;
inline constexpr uint32_t KLIB_ERR_OVERFLOW = 0xBF00;
inline constexpr uint32_t KLIB_ERR_NET_IFNAME = 0xD900;
inline constexpr uint32_t KLIB_ERR_WAIT = 0xE300;
inline constexpr uint32_t KLIB_ERR_VOLUME_TABLE = 0xF100;

// Overwrites the calling thread's record. `module` must be a static text.
void KLIBCLastErrorSet(uint32_t code, const char* module, int line);
[[nodiscard]] uint32_t KLIBCLastErrorCode();
// The module of the last failure, or null when this thread never failed.
[[nodiscard]] const char* KLIBCLastErrorFile();
// The same, with "" in place of null, for log lines.
[[nodiscard]] const char* KLIBCLastErrorFileText();
[[nodiscard]] int KLIBCLastErrorLine();

// Appends `text` and a line feed to `path` (created if missing), then syncs it.
// 0, or -1 with KLIB_ERR_BAD_ARGUMENT, KLIB_ERR_OPEN or KLIB_ERR_WRITE.
int KLIBCErrorLogSet(const char* path, const char* text);
