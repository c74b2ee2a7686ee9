// The files of the run's record as a later run reads them back from disk,
// where they may be damaged: the digest line, the mark and the pointer.
#include <string>

#include "fuzz_util.hpp"
#include "updater/shared/updater_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    (void)fuzz::scratch();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (bool legacy : {false, true}) {
        std::optional<std::string> content = UPDTRecordUnseal(text, legacy);
        if (!content) {
            continue;
        }
        // What proves itself was all there was, less the digest line.
        if (content->size() > text.size() || text.compare(0, content->size(), *content) != 0) {
            __builtin_trap();
        }
        std::string system;
        std::string patch;
        std::string dir;
        if (UPDTRecordParseMark(*content, legacy, system, patch, dir) && (system.empty() || dir.empty() || dir[0] != '/')) {
            __builtin_trap();
        }
        std::string volume;
        std::string fsid;
        std::string medium;
        if (UPDTRecordParsePointer(*content, volume, fsid, medium) &&
            (volume.empty() || volume[0] != '/' || fsid.empty())) {
            __builtin_trap();
        }
    }
    return 0;
}
