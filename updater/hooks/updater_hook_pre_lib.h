// The pre-hooks: the cluster hooks and the credential vault re-key.
#pragma once

#include <cstddef>
#include <cstdio>

// Cluster hooks. 0 when done or not applicable, -1 on failure.
[[nodiscard]] int InstallHAUpdtPreHandler();
[[nodiscard]] int InstallHAPatchCheckHandler();
// Always 0; a failed copy is only logged.
[[nodiscard]] int SaveHARemoteDiskInfo();
[[nodiscard]] int SyncHAKPTISetting();
// Asks the peer to set its KPTI setting and waits for its web API's reply:
// 1 when it reported success, else 0.
[[nodiscard]] int SetRemoteKPTISetting(bool enable);
// Reads `stream` to its end into a new NUL-terminated heap buffer stored in
// `*result`, which must be null on entry and which the caller frees. The
// buffer's size including the NUL, or 0 on failure (`*result` left null).
[[nodiscard]] size_t ReadStreamAll(FILE* stream, char** result);

// Re-seals a vault still sealed with the legacy key under the current key.
// 0 when re-keyed or already current, -1 on failure.
[[nodiscard]] int UpdateKestPKIVaultKey();

inline constexpr const char* UPDT_VAULT_PATH = "/.system_info/Sone.9";
inline constexpr size_t UPDT_VAULT_RECORD_SIZE = 496;
inline constexpr size_t UPDT_VAULT_FILE_SIZE = 512;

// The vault file exists as a regular 512-byte file that opens with the current key.
[[nodiscard]] bool PKIVaultIsCurrent();
// Decrypts the vault with the legacy key into `record` (size must be 496).
[[nodiscard]] bool PKIVaultLoadLegacy(unsigned char* record, size_t size);
// Seals the 496-byte record with the current key and replaces the vault
// file: the path holds the old vault or the new one at every instant.
[[nodiscard]] bool PKIVaultFlush(const unsigned char* record, size_t size);
// Owner 0:0 and mode 0400 for the vault file; always succeeds.
bool PKIVaultClose();
// Key derivations from the hardware facts; key 32 bytes, nonce 24 bytes.
[[nodiscard]] bool PKIVaultDeriveKey(unsigned char* key);
[[nodiscard]] bool PKIVaultDeriveLegacyKey(unsigned char* key);
[[nodiscard]] bool PKIVaultNonce(unsigned char* nonce);
