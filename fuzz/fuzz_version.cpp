// The patch's VERSION file and the installed system's version records.
#include <sys/stat.h>

#include <string>

#include "fuzz_util.hpp"
#include "updater/preflight/preflight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string& dir = fuzz::scratch();
    fuzz::put("VERSION", input);
    ::mkdir((dir + "/etc.defaults").c_str(), 0755);
    // The directory has to exist by now, since put() creates none and does not report a failed
    // open. On later inputs mkdir finds it already there, and its result is ignored.
    fuzz::put("etc.defaults/VERSION", input);
    fuzz::put("etc.defaults/kestinfo.conf", input);

    int code = 0;
    UPDTPatchVersion patch{};
    UPDTSystemVersion sys{};
    int p = UPDTGetPatchVersion(dir.c_str(), &patch, &code);
    // A failed patch read may give only code 7 or 9, a failed system read only 6 or 8.
    if (p == -1 && code != 7 && code != 9) {
        __builtin_trap();
    }
    // Cleared so that a code left by the patch reader cannot pass for the system reader's.
    code = 0;
    int s = UPDTGetSystemVersion(dir.c_str(), &sys, &code);
    if (s == -1 && code != 6 && code != 8) {
        __builtin_trap();
    }
    if (p == 0 && s == 0) {
        (void)UPDTCheckUpgradePath(&sys, &patch, true, false, &code);
        (void)UPDTSameModel(sys.unique, patch.unique);
    }
    return 0;
}
