// The simulated MTD flash of an appliance: the chip and its partition
// table, the kernel's view of it (/dev/mtdN, /sys/class/mtd, /proc/mtd),
// the FIS directory, and the faults set for the flash simulation.
#include "sandbox/sandbox.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "format/faults.hpp"
#include "format/fis.hpp"
#include "format/mtd_table.hpp"
#include "format/state.hpp"
#include "sandbox/internal.hpp"

namespace state = kestsim::state;

namespace sandbox {

using namespace detail;

void Sandbox::flash(const FlashLayout& layout)
{
    std::string chip;
    std::vector<kestsim::MtdPartition> table;
    std::string procMtd = "dev:    size   erasesize  name\n";
    std::vector<uint32_t> offsets;
    uint32_t next = 0;
    for (const FlashPart& p : layout.parts) {
        uint32_t base = p.base.value_or(next);
        offsets.push_back(base);
        next = base + p.size;
        if (chip.size() < next) {
            chip.resize(next, static_cast<char>(0xFF));  // a gap between partitions is erased flash
        }
        std::string content = p.image.substr(0, p.size);
        content.resize(p.size, static_cast<char>(0xFF));
        chip.replace(base, p.size, content);
    }
    // The FIS directory: one 256-byte entry per partition, then erased flash.
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        if (layout.parts[i].name != "FIS directory") {
            continue;
        }
        std::string dir(layout.parts[i].size, static_cast<char>(0xFF));
        for (size_t k = 0; k < layout.parts.size(); ++k) {
            const FlashPart& p = layout.parts[k];
            dir.replace(k * kestsim::kFisEntryBytes, kestsim::kFisEntryBytes,
                        kestsim::fis_entry_bytes(p.name, offsets[k], p.size,
                                                 static_cast<uint32_t>(std::min<size_t>(p.image.size(), p.size))));
        }
        chip.replace(offsets[i], dir.size(), dir);
    }
    write(state::kChip, chip, 0600);
    write(state::kEraseSize, std::to_string(layout.eraseSize));
    write(state::kFaults, "");
    mkdir(state::kCounts);
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        table.push_back({static_cast<int>(i), offsets[i], layout.parts[i].size, layout.locked});
    }
    // Newest first in a listing: mtd0 is made last so that lookups meet it first.
    for (size_t i = layout.parts.size(); i-- > 0;) {
        write(state::mtd_name_path(static_cast<int>(i)), layout.parts[i].name + "\n");
        write("/dev/mtd" + std::to_string(i), "", 0600);
    }
    for (size_t i = 0; i < layout.parts.size(); ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"%s\"\n", i, layout.parts[i].size, layout.eraseSize,
                      layout.parts[i].name.c_str());
        procMtd += line;
    }
    write(state::kTable, kestsim::mtd_table_text(table));
    write("/proc/mtd", procMtd, 0444);
    installLibrary("libmtdsim.so", &SimLibraries::mtdsim);
    flash_ = true;
}

void Sandbox::flashFault(const std::string& op, const std::string& device, int nth)
{
    flashFault(op, device, std::to_string(nth));
}

void Sandbox::flashFault(const std::string& op, const std::string& device, const std::string& nth)
{
    write(state::kFaults, read(state::kFaults) + kestsim::fault_line(op, device, nth));
}

void Sandbox::clearFlashFaults()
{
    write(state::kFaults, "");
    remove(state::kCounts);
    mkdir(state::kCounts);
}

std::string Sandbox::flashState() const
{
    // Content and geometry; lock bits are volatile and not part of it.
    std::string geometry;
    for (const kestsim::MtdPartition& p : kestsim::parse_mtd_table(read(state::kTable))) {
        geometry += std::to_string(p.number) + " " + std::to_string(p.offset) + " " + std::to_string(p.size) + "\n";
    }
    return read(state::kChip) + "\n--\n" + geometry;
}

std::string Sandbox::flashPartition(int n) const
{
    for (const kestsim::MtdPartition& p : kestsim::parse_mtd_table(read(state::kTable))) {
        if (p.number == n) {
            return read(state::kChip).substr(p.offset, p.size);
        }
    }
    return {};
}

std::string Sandbox::flashCalls() const
{
    return read(state::kCalls);
}

FlashLayout applianceFlash(uint32_t eraseSize)
{
    constexpr uint32_t KiB = 1024;
    FlashLayout f;
    f.eraseSize = eraseSize;
    f.parts = {
        {"RedBoot", 256 * KiB, bytes(100 * KiB, 1)},
        {"zImage", 1024 * KiB, bytes(600 * KiB, 2)},
        {"rd.gz", 1024 * KiB, bytes(700 * KiB, 3)},
        {"vendor", 64 * KiB, bytes(1 * KiB, 4)},
        {"RedBoot Config", 64 * KiB, bytes(4 * KiB, 5)},
        {"FIS directory", 64 * KiB, ""},
    };
    return f;
}

}  // namespace sandbox
