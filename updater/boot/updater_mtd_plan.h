// Planning of the MTD flash update, free of any device access: the FIS
// directory's sanity, the rows to write, the resize plan and the check of
// the layout it leads to.
#pragma once

#include <cstdint>

#include <klib/mtd.h>

#include "updater/boot/boot.h"

// What the patch brings for one row of the image set.
struct UPDTRowSource {
    bool present;   // the image file is in the patch
    bool write;     // it is to be written (present, and not the boot loader already in flash)
    int64_t bytes;  // its size
};

// The flash window, from the start of "RedBoot" to the end of "FIS
// directory". 0, or -1 (logged) when the entries describe no window.
int UPDTFlashWindow(const KestFisEntry* entries, int count, uint32_t* start, uint32_t* size);
// 0 when every entry lies inside the flash window without wrapping at 4 GiB
// and no two non-empty entries overlap; -1 (logged) otherwise.
int UPDTValidateFisTable(const KestFisEntry* entries, int count);
// Fills `rows` (start, size, datalen, balance, adjust, fneedupdate) from the
// entries and the sources, and resizes where a new image needs more erase
// blocks than its partition has. 0, or -1 (logged) when the images do not
// fit or the resulting layout fails UPDTCheckPlan. Uses gEraseBlockSize.
int UPDTPlanRows(PATCH_INFO* rows, int rowCount, const KestFisEntry* entries, int count, const UPDTRowSource* sources);
// 0 when the planned layout keeps every partition inside the flash window,
// no two partitions overlap, fixed partitions are unchanged, and every row
// to be written has an image that fits its partition; -1 (logged) otherwise.
int UPDTCheckPlan(const PATCH_INFO* rows, int rowCount, const KestFisEntry* entries, int count,
                  const UPDTRowSource* sources);
