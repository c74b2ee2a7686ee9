// The checksum list verifier over a temporary file and checksum tool of the
// caller's choice: the operations use the appliance's; the fuzz targets
// keep theirs private.
#pragma once

#include <cstdint>

namespace klib::cksum {

struct Paths {
    const char* tmp;   // the rewritten temporary file
    const char* tool;  // the "cksum -o 3" program
};

uint32_t check_dir(const char* dir, const Paths& paths);
// Only the lines that name `name`: KLIB_ERR_NO_ENTRY when none does.
uint32_t check_listed(const char* dir, const char* name, const Paths& paths);
uint32_t compare_tmp(const char* tmpPath, const char* crc, const char* size);

}  // namespace klib::cksum
