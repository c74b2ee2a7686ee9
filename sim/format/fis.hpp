// The FIS directory of the simulated flash, as the boot loader and the
// appliance kernel read it: 256-byte entries from the start of the "FIS
// directory" partition, up to the first whose first byte is erased (0xFF).
// An entry holds its name (16 bytes, NUL-padded), then little-endian 32-bit
// words: the image's base on the chip at byte 16, the partition's size at
// 24 and the image's data length at 32. The sandbox writes the directory,
// the flash simulation rewrites an entry on the kernel's entry request, and
// the judge, the planted faults and the boot scenarios read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(hidden)

namespace kestsim {

inline constexpr size_t kFisEntryBytes = 256;
inline constexpr size_t kFisNameBytes = 16;
inline constexpr size_t kFisBase = 16;
inline constexpr size_t kFisSize = 24;
inline constexpr size_t kFisLength = 32;

inline uint32_t le32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline void put_le32(char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

struct FisEntry {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
    size_t at = 0;      // where it starts in the directory
    std::string bytes;  // all 256 of them
};

// The entries of directory `dir` (the partition's bytes).
inline std::vector<FisEntry> fis_entries(std::string_view dir)
{
    std::vector<FisEntry> out;
    for (size_t at = 0; at + kFisEntryBytes <= dir.size() && static_cast<unsigned char>(dir[at]) != 0xFF;
         at += kFisEntryBytes) {
        const char* e = dir.data() + at;
        out.push_back({std::string(e, strnlen(e, kFisNameBytes)), le32(e + kFisBase), le32(e + kFisSize),
                       le32(e + kFisLength), at, std::string(e, kFisEntryBytes)});
    }
    return out;
}

// The entry named `name`, or null.
inline const FisEntry* fis_entry(const std::vector<FisEntry>& entries, std::string_view name)
{
    for (const FisEntry& e : entries) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

// Sets the extent an entry records: what the kernel's entry request rewrites.
inline void set_fis_extent(char* entry, uint32_t base, uint32_t size, uint32_t length)
{
    put_le32(entry + kFisBase, base);
    put_le32(entry + kFisSize, size);
    put_le32(entry + kFisLength, length);
}

// A new entry: the name (cut to 15 bytes, NUL-ended) and its extent, the
// rest zero.
inline std::string fis_entry_bytes(std::string_view name, uint32_t base, uint32_t size, uint32_t length)
{
    std::string e(kFisEntryBytes, '\0');
    std::memcpy(e.data(), name.data(), name.size() < kFisNameBytes - 1 ? name.size() : kFisNameBytes - 1);
    set_fis_extent(e.data(), base, size, length);
    return e;
}

// Whether two entries agree but for the extent the entry request rewrites.
inline bool same_but_extent(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        bool extent = (i >= kFisBase && i < kFisBase + 4) || (i >= kFisSize && i < kFisSize + 4) ||
                      (i >= kFisLength && i < kFisLength + 4);
        if (!extent && a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The appliance kernel's FIS entry request, as its argument holds it: the
// entry's name (16 bytes), then the new base, size and data length as
// little-endian 32-bit words at bytes 16, 20 and 24.
struct FisRequest {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
};

inline FisRequest fis_request(const void* arg)
{
    const char* p = static_cast<const char*>(arg);
    return {std::string(p, strnlen(p, kFisNameBytes)), le32(p + 16), le32(p + 20), le32(p + 24)};
}

}  // namespace kestsim

#pragma GCC visibility pop
