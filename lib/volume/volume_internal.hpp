#pragma once

#include <klib/volume.h>

namespace klib::volume {

// KLIBCVolumeTableEnum over a table file of the caller's choice (the fuzz
// targets feed their own).
int table_enum(const char* table, VOLUME_TABLE_ENTRY** list, const VOLUME_TABLE_FILTER* filter);

}  // namespace klib::volume
