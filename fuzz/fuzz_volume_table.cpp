// The volume table reader and the volume path parsers.
#include <string>

#include <klib/volume.h>

#include "fuzz_util.hpp"
#include "volume/volume_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::put("volumetab", input);
    // 3 selects bits 0 and 1, 12 selects bits 2 and 3, and 0 passes a null filter instead of a
    // mask.
    for (int mask : {3, 12, 0}) {
        VOLUME_TABLE_ENTRY* list = nullptr;
        VOLUME_TABLE_FILTER filter{KLIBCVolumeLocationFilter, &mask};
        if (klib::volume::table_enum(path.c_str(), &list, mask != 0 ? &filter : nullptr) == 0) {
            for (VOLUME_TABLE_ENTRY* e = list; e != nullptr; e = e->next) {
                // A NUL in the last byte of device guarantees that the string ends inside its
                // array, whatever the table line held.
                if (e->location == 0 || e->device[sizeof e->device - 1] != '\0') {
                    __builtin_trap();
                }
                VOLUME_PATH vp{};
                (void)KLIBCVolumePathParse(e->mountPoint, &vp);
                VOLUME_ROOT root{};
                (void)KLIBCVolumeRootGet(e->mountPoint, &root);
            }
            // The list is walked and freed only when the enumeration returned 0.
            KLIBCVolumeTableFree(list);
        }
    }
    // The parsers take C strings, so the text stops at the first NUL; with none, find gives npos
    // and substr keeps everything.
    std::string text(input.substr(0, input.find('\0')));
    VOLUME_PATH vp{};
    (void)KLIBCVolumePathParse(text.c_str(), &vp);
    VOLUME_ROOT root{};
    if (KLIBCVolumeRootGet(text.c_str(), &root) == 0 && root.root[sizeof root.root - 1] != '\0') {
        __builtin_trap();
    }
    return 0;
}
