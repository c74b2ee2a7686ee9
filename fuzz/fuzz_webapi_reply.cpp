// The web API replies of the KPTI hook: read whole from a stream, then the
// local setting and the peer's success flag taken from the JSON.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.hpp"
#include "updater/hooks/updater_hook_internal.h"
#include "updater/hooks/updater_hook_pre_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string path = fuzz::put("reply", std::string_view(reinterpret_cast<const char*>(data), size));
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    char* text = nullptr;
    size_t n = ReadStreamAll(f, &text);
    std::fclose(f);
    if (n != size + 1 || text == nullptr || std::memcmp(text, data, size) != 0 || text[size] != '\0') {
        __builtin_trap();
    }
    bool enabled = false;
    (void)updt::hooks::kpti_setting_from_reply(text, &enabled);
    (void)updt::hooks::webapi_reply_success(text);
    std::free(text);
    return 0;
}
