// The mount table reader: file system records and mount point lists.
#include <cstdlib>
#include <string>

#include <klib/fs.h>

#include "fs/fs_internal.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string path = fuzz::put("mounts", std::string_view(reinterpret_cast<const char*>(data), size));
    KLIBCSzList* paths = KLIBCSzListAlloc(0);
    // "/volume1" is pushed twice to try duplicate paths, and the loop below runs to paths->count
    // rather than to five.
    for (const char* p : {"/", "/volume1", "/tmp", "/volume1", "/proc"}) {
        KLIBCSzListPush(&paths, p);
    }
    FS_INFO** infos = nullptr;
    int n = klib::fs::info_get_all(path.c_str(), paths, &infos);
    if (n >= 0) {
        int found = 0;
        // Slot i of infos is read alongside path i, null where no record was found, and the
        // non-null slots must add up to the returned n.
        for (int i = 0; i < paths->count; ++i) {
            found += infos[i] != nullptr ? 1 : 0;
            FSInfoFree(infos[i]);
        }
        if (found != n) {
            __builtin_trap();
        }
        // The records went one by one in the loop; this releases the array that held them.
        std::free(infos);
    }
    KLIBCSzListFree(paths);
    KLIBCSzList* list = KLIBCSzListAlloc(0);
    FS_PATH_FILTER filter{"/volume", 1};
    (void)klib::fs::path_enum(path.c_str(), &filter, &list);
    (void)klib::fs::path_enum(path.c_str(), nullptr, &list);
    KLIBCSzListFree(list);
    return 0;
}
