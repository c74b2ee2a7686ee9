// The cluster configuration file and its cache: key reads and rewrites.
#include <string>

#include <ha/ha.h>

#include "fuzz_util.hpp"
#include "ha/ha_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::put("ha.conf", input);
    for (int type = -1; type <= HA_CONF_MAC1 + 1; ++type) {
        for (int index : {0, 11, 12}) {
            std::string key = ha::conf_key_name(type, index);
            if (key.empty()) {
                continue;
            }
            std::string value;
            if (ha::conf_file_get(path.c_str(), key.c_str(), value) && value.size() >= 1024) {
                __builtin_trap();
            }
        }
    }
    // Setting a key makes it readable with its new value whatever else the
    // file holds.
    if (ha::kv_file_set(path.c_str(), "host0", "fuzz-node") == 0) {
        std::string value;
        if (!ha::conf_file_get(path.c_str(), "host0", value) || value != "fuzz-node") {
            __builtin_trap();
        }
    }
    return 0;
}
