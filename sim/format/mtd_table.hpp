// The kernel's partition table of the simulated flash (/sim/mtd.tab): one
// line per MTD device, "N offset size locked" in decimal, locked 1 or 0.
// The sandbox writes it with the flash, the flash simulation rewrites it on
// each geometry, lock and unlock request; the sandbox's readers, the judge
// and the planted faults read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(hidden)

namespace kestsim {

struct MtdPartition {
    int number = -1;
    uint64_t offset = 0;  // where it starts on the chip
    uint64_t size = 0;
    bool locked = false;
};

// The partitions of a table; a line that is none is passed over.
inline std::vector<MtdPartition> parse_mtd_table(std::string_view text)
{
    std::vector<MtdPartition> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        at = end == std::string_view::npos ? text.size() : end + 1;
        MtdPartition p;
        unsigned long long offset = 0;
        unsigned long long size = 0;
        int locked = 0;
        if (std::sscanf(line.c_str(), "%d %llu %llu %d", &p.number, &offset, &size, &locked) == 4) {
            p.offset = offset;
            p.size = size;
            p.locked = locked != 0;
            out.push_back(p);
        }
    }
    return out;
}

inline std::string mtd_table_text(const std::vector<MtdPartition>& partitions)
{
    std::string text;
    for (const MtdPartition& p : partitions) {
        text += std::to_string(p.number) + " " + std::to_string(p.offset) + " " + std::to_string(p.size) + " " +
                (p.locked ? "1" : "0") + "\n";
    }
    return text;
}

}  // namespace kestsim

#pragma GCC visibility pop
