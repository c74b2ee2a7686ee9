// The vault file loader: size and type checks, the read and the opening of
// the box, on arbitrary file contents.
#include <sodium.h>

#include <string>

#include "fuzz_util.hpp"
#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        return 0;
    }
    // A fixed key and nonce: the seeds hold a box sealed with them.
    unsigned char key[crypto_secretbox_KEYBYTES];
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    for (size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<unsigned char>(i);
    }
    for (size_t i = 0; i < sizeof nonce; ++i) {
        nonce[i] = static_cast<unsigned char>(0xA0 + i);
    }
    std::string path = fuzz::put("Sone.9", std::string_view(reinterpret_cast<const char*>(data), size));
    unsigned char record[UPDT_VAULT_RECORD_SIZE];
    updt::hooks::VaultOpen r = updt::hooks::vault_open(path.c_str(), key, nonce, record, true);
    if (r == updt::hooks::VaultOpen::Ok && size != UPDT_VAULT_FILE_SIZE) {
        __builtin_trap();
    }
    return 0;
}
