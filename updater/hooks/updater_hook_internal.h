// The readers behind the pre-hooks, on paths and texts of the caller's
// choosing, for the tests and the fuzz targets.
#pragma once

#include <cstddef>

namespace updt::hooks {

// The network-address digest: the interface count from `countPath`, then
// that many addresses (12 hex digits and a line end each) from `macPath`,
// hashed as 6 raw bytes each into `len` bytes.
[[nodiscard]] bool mac_digest(const char* countPath, const char* macPath, unsigned char* out, size_t len);
// The processor digest: the identifying lines of `cpuinfo` and the
// hardware-capability word.
[[nodiscard]] bool cpu_digest(const char* cpuinfo, unsigned char* out, size_t len);
// The legacy processor digest: the whole text of `cpuinfo`.
[[nodiscard]] bool legacy_cpu_digest(const char* cpuinfo, unsigned char* out, size_t len);

enum class VaultOpen { Ok, Open, NotRegular, Size, Read, Decrypt };
// Opens the sealed vault at `path` with `key` and `nonce` into the
// 496-byte `record`; `log` reports each failure as the legacy loader does.
[[nodiscard]] VaultOpen vault_open(const char* path, const unsigned char* key, const unsigned char* nonce,
                                   unsigned char* record, bool log);

// The local KPTI setting from the web API's "get" reply: 0 and the value,
// or -1 when the reply does not hold it.
[[nodiscard]] int kpti_setting_from_reply(const char* reply, bool* enabled);
// Whether a web API reply reports success (its "success" member is the boolean true).
[[nodiscard]] bool webapi_reply_success(const char* reply);

}  // namespace updt::hooks
