// The hardware facts of the vault key: the first line is the interface
// count, the rest the network-address list; the whole input also serves as
// the processor description.
#include <sodium.h>

#include <string>

#include "fuzz_util.hpp"
#include "updater/hooks/updater_hook_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        return 0;
    }
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t nl = all.find('\n');
    std::string_view count = nl == std::string_view::npos ? all : all.substr(0, nl + 1);
    std::string_view macs = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    std::string countPath = fuzz::put("netif_num", count);
    std::string macPath = fuzz::put("mac_addresses", macs);
    std::string cpuPath = fuzz::put("cpuinfo", all);
    unsigned char digest[64];
    (void)updt::hooks::mac_digest(countPath.c_str(), macPath.c_str(), digest, 16);
    (void)updt::hooks::cpu_digest(cpuPath.c_str(), digest, 16);
    (void)updt::hooks::legacy_cpu_digest(cpuPath.c_str(), digest, 64);
    return 0;
}
