// The FIS directory as read from the flash, and the plan the update makes
// from it: whatever the directory says, a plan that is accepted keeps every
// partition inside the flash, overlapping none, fixed partitions where they
// were, and every image it writes fitting its partition.
//
// Input: one byte choosing the erase block size, five sizes of the patch's
// images (32-bit, little-endian; the top bit: not in the patch), one byte of
// flags (bit 0: the boot loader differs from the one in flash), then FIS
// directory entries of 256 bytes each.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_plan.h"

namespace {

uint32_t le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Span {
    uint64_t start;
    uint64_t end;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kHeader = 1 + 5 * 4 + 1;
    if (size < kHeader || size > fuzz::kMaxInput) {
        return 0;
    }
    (void)fuzz::scratch();  // silences the log
    gEraseBlockSize = 4096u << (data[0] % 8);
    UPDTRowSource sources[5] = {};
    for (int i = 0; i < 5; ++i) {
        uint32_t v = le32(data + 1 + 4 * i);
        sources[i].present = (v & 0x80000000u) == 0;
        sources[i].bytes = v & 0x7FFFFFFF;
        sources[i].write = sources[i].present && (i != 0 || (data[21] & 1) != 0);
    }
    size_t n = std::min<size_t>((size - kHeader) / sizeof(KestFisEntry), 64);
    if (n == 0) {
        return 0;
    }
    std::vector<KestFisEntry> entries(n);
    std::memcpy(entries.data(), data + kHeader, n * sizeof(KestFisEntry));
    int count = static_cast<int>(n);
    if (UPDTValidateFisTable(entries.data(), count) != 0) {
        return 0;
    }
    PATCH_INFO rows[5] = {
        {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1}, {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
        {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},          {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
        {"FIS directory", "FIS directory", 0, 0, 0, 0, 0, 0, 1},
    };
    if (UPDTPlanRows(rows, 5, entries.data(), count, sources) != 0) {
        return 0;
    }
    uint32_t winStart = 0;
    uint32_t winSize = 0;
    if (UPDTFlashWindow(entries.data(), count, &winStart, &winSize) != 0) {
        __builtin_trap();
    }
    uint64_t winEnd = uint64_t{winStart} + winSize;
    std::vector<Span> spans;
    for (const KestFisEntry& e : entries) {
        std::string name(e.name, strnlen(e.name, sizeof e.name));
        uint64_t start = e.flash_base;
        uint64_t length = e.size;
        for (const PATCH_INFO& row : rows) {
            if (::strcasecmp(row.part, name.c_str()) != 0) {
                continue;
            }
            if (UPDTIsFixedPartition(row.part) == 1 && (row.start != e.flash_base || row.size != e.size)) {
                __builtin_trap();
            }
            if (row.fneedupdate == 1 && (row.datalen < 0 || static_cast<uint64_t>(row.datalen) > row.size)) {
                __builtin_trap();
            }
            start = row.start;
            length = row.size;
            break;
        }
        if (length == 0) {
            continue;
        }
        if (start < winStart || start + length > winEnd) {
            __builtin_trap();
        }
        for (const Span& s : spans) {
            if (start < s.end && s.start < start + length) {
                __builtin_trap();
            }
        }
        spans.push_back({start, start + length});
    }
    return 0;
}
