// The run settings live below every part of the updater that reads them, so
// that none of those parts depends on the entry that fills them.
#include "updater/shared/updater_settings.h"

#include <cstdio>

UPDTRunSettings gRunSettings;

void UPDTCopyText(char* dst, size_t size, const char* src)
{
    if (size == 0) {
        return;
    }
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}
