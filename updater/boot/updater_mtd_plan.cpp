// Planning the MTD flash update from the FIS directory alone: which rows
// are written, where every partition lies afterwards, and whether that
// layout is sound. Nothing here touches a device, so a plan that fails
// fails before anything is erased.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_plan.h"

namespace {

// Turns a FIS directory and a set of patch images into rows that say what to write and where, or
// refuses with -1. UPDTPlanRows looks up the entry of each row, counts its surplus or shortage in
// erase blocks, has ErrUPDTAdjustPartitionSize trade blocks between rows when one is short, and
// ends in UPDTCheckPlan, which lays the rows over the directory and tests the result.
// UPDTValidateFisTable tests the directory as it was read and is a separate call that UPDTPlanRows
// does not make. gEraseBlockSize has to be set before planning.
std::string entry_name(const KestFisEntry& e)
{
    // The name may fill its field with no terminating zero, so the length is capped at the field
    // size.
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

bool is_bootloader(const char* part)
{
    return part != nullptr && ::strcasecmp(part, "RedBoot") == 0;
}

uint64_t blocks_for(uint64_t bytes, uint32_t eraseSize)
{
    // Rounds up, so a started block counts whole: with 0x10000-byte blocks, 0x48001 bytes need 5.
    // eraseSize must not be zero, which UPDTPlanRows checks first.
    return (bytes + eraseSize - 1) / eraseSize;
}

// A half-open range, end excluded, in 64 bits so that an end at exactly 4 GiB still fits.
struct Span {
    std::string name;
    uint64_t start;
    uint64_t end;
};

}  // namespace

int UPDTFlashWindow(const KestFisEntry* entries, int count, uint32_t* start, uint32_t* size)
{
    uint32_t fisStart = 0;
    uint32_t fisSize = 0;
    uint32_t bootStart = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = entry_name(entries[i]);
        if (::strcasecmp(name.c_str(), "FIS directory") == 0) {
            fisStart = entries[i].flash_base;
            fisSize = entries[i].size;
        } else if (::strcasecmp(name.c_str(), "RedBoot") == 0) {
            bootStart = entries[i].flash_base;
        }
    }
    uint64_t end = uint64_t{fisStart} + fisSize;
    // Without an "FIS directory" entry fisSize stays 0 and the window is refused. On failure the
    // outputs are left unwritten.
    if (fisSize == 0 || fisStart <= bootStart || end > UINT32_MAX + uint64_t{1}) {
        KLOG_AT("UPDTInitPatchInfo", "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                static_cast<unsigned long>(fisStart), static_cast<unsigned long>(bootStart),
                static_cast<unsigned long>(fisSize));
        return -1;
    }
    *start = bootStart;
    *size = static_cast<uint32_t>(end - bootStart);
    return 0;
}

int UPDTValidateFisTable(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    uint32_t winStart = 0;
    uint32_t winSize = 0;
    if (UPDTFlashWindow(entries, count, &winStart, &winSize) != 0) {
        KLOG_FN("the FIS directory describes no flash");
        return -1;
    }
    uint64_t winEnd = uint64_t{winStart} + winSize;
    std::vector<Span> spans;
    for (int i = 0; i < count; ++i) {
        const KestFisEntry& e = entries[i];
        std::string name = entry_name(e);
        uint64_t end = uint64_t{e.flash_base} + e.size;
        // An entry that wraps around 4 GiB or lies outside the flash would
        // make every address computed from it meaningless.
        if (end > UINT32_MAX + uint64_t{1} || e.flash_base < winStart || end > winEnd) {
            KLOG_FN("FIS entry [%s] 0x%08X + 0x%08X lies outside the flash", name.c_str(), e.flash_base, e.size);
            return -1;
        }
        // An empty entry must still lie inside the window but takes no space. Without this skip,
        // one placed in the middle of another partition would count as an overlap.
        if (e.size == 0) {
            continue;
        }
        for (const Span& s : spans) {
            // Ends are excluded, so neighbours pass: for 0x0-0x40000 and 0x40000-0x80000, 0x40000
            // < 0x40000 is false.
            if (e.flash_base < s.end && s.start < end) {
                KLOG_FN("FIS entries [%s] and [%s] overlap", s.name.c_str(), name.c_str());
                return -1;
            }
        }
        spans.push_back({name, e.flash_base, end});
    }
    return 0;
}

// Works in two passes: first blocks are traded on paper through balance and adjust, then start and
// size are recomputed from adjust. The second pass follows array order, so the rows must stand in
// ascending flash order. A failure in the first pass leaves some balances changed but no start or
// size.
int ErrUPDTAdjustPartitionSize(PATCH_INFO* rows, int count)
{
    for (int i = 0; i < count; ++i) {
        while (rows[i].balance < 0) {
            // The boot loader never gives blocks away: that would mean
            // erasing and rewriting it for another partition's sake.
            int donor = -1;
            for (int j = 0; j < count; ++j) {
                // Fixed rows cannot give either, because the second pass skips them and their
                // blocks would not be freed.
                if (j == i || UPDTIsFixedPartition(rows[j].part) == 1 || is_bootloader(rows[j].part)) {
                    continue;
                }
                // The largest surplus gives one block at a time, and a tie goes to the lower
                // index. Balances -3, 4, 2 end as 0, 1, 2, all three blocks coming from the second
                // row.
                if (donor < 0 || rows[j].balance > rows[donor].balance) {
                    donor = j;
                }
            }
            // A row at balance 0 needs all its blocks, so taking one would cut into its data.
            if (donor < 0 || rows[donor].balance <= 0) {
                KLOG_FN("negative balance");
                return -1;
            }
            --rows[donor].adjust;
            --rows[donor].balance;
            ++rows[i].adjust;
            ++rows[i].balance;
        }
    }
    // Net blocks gained by the rows before this one. With 0x10000-byte blocks, a row at 0x40000 of
    // size 0x40000 that gains one block becomes 0x50000 long, and the donor behind it moves from
    // 0x80000 to 0x90000 and shrinks from 0x80000 to 0x70000. The carry is then back at 0 and
    // later rows stay put.
    int64_t carry = 0;
    for (int i = 0; i < count; ++i) {
        PATCH_INFO& row = rows[i];
        // The carry passes over a fixed row unchanged. If adjacent partitions then run into it,
        // UPDTCheckPlan finds the overlap.
        if (UPDTIsFixedPartition(row.part) == 1) {
            continue;
        }
        // A row that moves or changes size has to be rewritten even if the patch did not ask for
        // it; one with neither keeps its contents.
        if (carry != 0 || row.adjust != 0) {
            row.start = static_cast<uint32_t>(row.start + carry * gEraseBlockSize);
            row.size = static_cast<uint32_t>(row.size + static_cast<int64_t>(row.adjust) * gEraseBlockSize);
            row.fneedupdate = 1;
            // Added after the row's own start is set, so its growth shifts just the rows behind
            // it.
            carry += row.adjust;
        }
    }
    return 0;
}

// sources runs parallel to rows, index by index. Rows are filled in place, so after -1 they may
// hold a partial plan and must not be used.
int UPDTPlanRows(PATCH_INFO* rows, int rowCount, const KestFisEntry* entries, int count, const UPDTRowSource* sources)
{
    if (rows == nullptr || entries == nullptr || sources == nullptr || rowCount <= 0 || count <= 0 ||
        gEraseBlockSize == 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    uint32_t winStart = 0;
    uint32_t flashSize = 0;
    // The extra size test matters for a window from 0 to exactly 4 GiB, whose size becomes 0 in 32
    // bits.
    if (UPDTFlashWindow(entries, count, &winStart, &flashSize) != 0 || flashSize == 0) {
        KLOG_AT("UPDTInitPatchInfo", "flashsize == 0");
        return -1;
    }
    KLOG("flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    uint64_t total = 0;
    bool resize = false;
    for (int i = 0; i < rowCount; ++i) {
        PATCH_INFO& row = rows[i];
        int idx = GetIdxByName(row.part, entries, count);
        if (idx < 0) {
            KLOG_AT("UPDTInitPatchInfo", "get idx of partition %d [%s] fail", i, row.part);
            return -1;
        }
        const KestFisEntry& e = entries[idx];
        row.start = e.flash_base;
        row.size = e.size;
        row.adjust = 0;
        uint64_t nblock = 0;
        // Rounds down, unlike blocks_for: a partial block at the end of a partition is not counted
        // as room.
        int64_t haveBlocks = e.size / gEraseBlockSize;
        if (sources[i].write) {
            row.datalen = sources[i].bytes;
            nblock = blocks_for(static_cast<uint64_t>(row.datalen), gEraseBlockSize);
            row.fneedupdate = 1;
        } else {
            // An erased length field (all ones) or one beyond the partition
            // says nothing about the data: the partition holds at most itself.
            uint64_t kept = e.data_length > e.size ? e.size : e.data_length;
            row.datalen = e.data_length;
            // For a 0x80000-byte partition and 0x10000-byte blocks, a length of 0x28000 keeps 3
            // blocks and leaves 5 to give, while an all-ones length is cut to 0x80000 and leaves
            // 0.
            row.balance = static_cast<int32_t>(haveBlocks - static_cast<int64_t>(blocks_for(kept, gEraseBlockSize)));
            row.fneedupdate = 0;
        }
        if (sources[i].write) {
            int64_t b = haveBlocks - static_cast<int64_t>(nblock);
            // Clamped because a plain cast of a huge shortage could wrap into a positive balance
            // and pass for a surplus.
            row.balance = b < INT32_MIN ? INT32_MIN : static_cast<int32_t>(b);
        }
        KLOG("PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
             "fneedupdate[%d]",
             row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen),
             static_cast<int>(nblock), row.balance, row.fneedupdate);
        total += nblock;
        if (row.balance < 0) {
            if (UPDTIsFixedPartition(row.part) == 1) {
                // A fixed partition is never resized: its image must fit.
                KLOG_AT("UPDTInitPatchInfo", "the image of [%s] exceeds its partition (balance %d)", row.part,
                        row.balance);
                return -1;
            }
            resize = true;
        }
    }
    // Counts just the rows to be written, so passing does not prove that everything fits; the
    // resize and UPDTCheckPlan decide that.
    if (total > flashSize / gEraseBlockSize) {
        KLOG_AT("UPDTInitPatchInfo", "the binary size exceeds flash size limit(total = %d)", static_cast<int>(total));
        return -1;
    }
    if (resize) {
        KLOG_AT("UPDTInitPatchInfo", "NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(rows, rowCount) != 0) {
            KLOG_AT("UPDTInitPatchInfo", "fail to resize");
            return -1;
        }
        // A row the plan moves is rewritten from its image in the patch.
        for (int i = 0; i < rowCount; ++i) {
            // Until now datalen held the length from the directory. The image may be longer than
            // that, so UPDTCheckPlan has to compare it with the shrunken partition.
            if (rows[i].fneedupdate == 1 && !sources[i].write && sources[i].present) {
                rows[i].datalen = sources[i].bytes;
            }
        }
    }
    return UPDTCheckPlan(rows, rowCount, entries, count, sources);
}

// Walks the directory rather than the rows, so partitions that no row covers are also tested
// against the moved ones. Pointers are not checked here, and each row needs a non-null part.
int UPDTCheckPlan(const PATCH_INFO* rows, int rowCount, const KestFisEntry* entries, int count,
                  const UPDTRowSource* sources)
{
    uint32_t winStart = 0;
    uint32_t winSize = 0;
    if (UPDTFlashWindow(entries, count, &winStart, &winSize) != 0) {
        return -1;
    }
    uint64_t winEnd = uint64_t{winStart} + winSize;
    std::vector<Span> spans;
    for (int k = 0; k < count; ++k) {
        std::string name = entry_name(entries[k]);
        uint64_t start = entries[k].flash_base;
        uint64_t size = entries[k].size;
        for (int i = 0; i < rowCount; ++i) {
            if (::strcasecmp(rows[i].part, name.c_str()) != 0) {
                continue;
            }
            const PATCH_INFO& row = rows[i];
            if (UPDTIsFixedPartition(row.part) == 1 && (row.start != start || row.size != size)) {
                KLOG_AT("UPDTInitPatchInfo", "the plan moves the fixed partition [%s]", row.part);
                return -1;
            }
            if (row.fneedupdate == 1 && !sources[i].present) {
                // A moved partition whose image the patch does not bring
                // could only be rewritten with nothing.
                KLOG_AT("UPDTInitPatchInfo", "file [%s] is needed to move [%s] but is not in the patch", row.file,
                        row.part);
                return -1;
            }
            // row.size is the size after the resize: a donor cut from 0x80000 to 0x70000 is
            // refused if its image has 0x78000 bytes.
            if (row.fneedupdate == 1 && (row.datalen < 0 || static_cast<uint64_t>(row.datalen) > row.size)) {
                KLOG_AT("UPDTInitPatchInfo", "the image of [%s] exceeds its partition", row.part);
                return -1;
            }
            // From here the planned place stands in for the one in the directory.
            start = row.start;
            size = row.size;
            break;
        }
        if (size == 0) {
            continue;
        }
        uint64_t end = start + size;
        if (start < winStart || end > winEnd) {
            KLOG_AT("UPDTInitPatchInfo", "the plan puts [%s] outside the flash", name.c_str());
            return -1;
        }
        for (const Span& s : spans) {
            if (start < s.end && s.start < end) {
                KLOG_AT("UPDTInitPatchInfo", "the plan makes [%s] and [%s] overlap", s.name.c_str(), name.c_str());
                return -1;
            }
        }
        spans.push_back({name, start, end});
    }
    return 0;
}
