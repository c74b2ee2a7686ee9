// Layout helpers shared by the list and hash modules.
#pragma once

#include <cstdint>
#include <cstring>

#include <klib/list.h>

namespace klib::list {

inline constexpr int kMinBlock = 512;
inline constexpr int kHeader = static_cast<int>(sizeof(KLIBCSzList));
inline constexpr int kEntry = static_cast<int>(sizeof(char*));

inline char** entries(KLIBCSzList* l)
{
    return reinterpret_cast<char**>(l + 1);
}
inline char* const* entries(const KLIBCSzList* l)
{
    return reinterpret_cast<char* const*>(l + 1);
}
inline bool is_hole(const KLIBCSzList* l, int i)
{
    return entries(l)[i] == l->empty;
}

// Byte comparison, or Unicode case-insensitive comparison in mode 0x10.
// `failed` is set when the case-insensitive comparison could not be made.
int compare(int mode, const char* a, const char* b, bool& failed);

// Bisection over a sorted list: the index of an equal entry, or the index
// where `str` belongs. `found` tells which.
int bisect(const KLIBCSzList* l, int mode, const char* str, bool& found);

// Stores a string at `index` of a list known to have room for it.
int store(KLIBCSzList* l, int index, const char* str, int need);

inline constexpr int kHashHeader = static_cast<int>(sizeof(KLIBCSzHash));
inline constexpr int kInitialBuckets = 31;

inline KLIBCSzHashSlot* slots(KLIBCSzHash* h)
{
    return reinterpret_cast<KLIBCSzHashSlot*>(h + 1);
}
inline const KLIBCSzHashSlot* slots(const KLIBCSzHash* h)
{
    return reinterpret_cast<const KLIBCSzHashSlot*>(h + 1);
}

uint32_t hash_value(const char* key);
// Allocates an empty hash with the given slots and string area.
KLIBCSzHash* hash_new(int buckets, int capacity);
// Slot of `key`, or -1.
int hash_lookup(const KLIBCSzHash* h, const char* key);

}  // namespace klib::list
