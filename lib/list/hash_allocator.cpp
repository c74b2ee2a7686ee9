/*
 * A hash lives in one zeroed block: header, slot array, then string area. Lookup uses open
 * addressing, starting at the key's hash modulo the slot count and stepping by one with
 * wrap-around.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "list/list_internal.hpp"

namespace klib::list {

// Adds the key's bytes as little-endian 32-bit words, wrapping on overflow: "abcde" gives
// 0x64636261 + 0x65 = 0x646362C6.
uint32_t hash_value(const char* key)
{
    uint32_t sum = 0;
    size_t len = std::strlen(key);
    for (size_t i = 0; i < len; i += 4) {
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && i + b < len; ++b) {
            word |= static_cast<uint32_t>(static_cast<unsigned char>(key[i + b])) << (8 * b);
        }
        sum += word;
    }
    return sum;
}

KLIBCSzHash* hash_new(int buckets, int capacity)
{
    size_t bytes = sizeof(KLIBCSzHash) + sizeof(KLIBCSzHashSlot) * static_cast<size_t>(buckets) +
                   static_cast<size_t>(capacity);
    // Zeroed memory makes each slot start as empty, which is what ends a probe.
    auto* h = static_cast<KLIBCSzHash*>(std::calloc(1, bytes));
    if (h == nullptr) {
        return nullptr;
    }
    h->capacity = capacity;
    h->free = capacity;
    h->buckets = buckets;
    h->count = 0;
    h->next = reinterpret_cast<char*>(slots(h) + buckets);
    return h;
}

int hash_lookup(const KLIBCSzHash* h, const char* key)
{
    int start = static_cast<int>(hash_value(key) % static_cast<uint32_t>(h->buckets));
    int i = start;
    do {
        const KLIBCSzHashSlot& s = slots(h)[i];
        if (s.key != nullptr && std::strcmp(s.key, key) == 0) {
            return i;
        }
        // Only a truly empty slot proves the key absent; a tombstone keeps its value, so the probe
        // continues. The wrap check ends the loop when no empty slot is left.
        if (s.key == nullptr && s.value == nullptr) {
            return -1;
        }
        i = (i + 1) % h->buckets;
    } while (i != start);
    return -1;
}

}  // namespace klib::list

using namespace klib::list;

KLIBCSzHash* KLIBCSzHashAlloc(int size)
{
    if (size < kMinBlock) {
        size = kMinBlock;
    }
    KLIBCSzHash* h = hash_new(kInitialBuckets, size);
    if (h == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
    }
    return h;
}

void KLIBCSzHashFree(KLIBCSzHash* hash)
{
    std::free(hash);
}
