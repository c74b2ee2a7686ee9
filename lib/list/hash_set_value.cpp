/*
 * Stores a pair by overwriting the old value in place when the new one fits, and otherwise by
 * appending strings to the string area. Strings there are not reclaimed one by one; a rebuild into
 * a new block drops the dead ones and the tombstones. Because a rebuild replaces the block, slot
 * indexes and string pointers obtained earlier become invalid.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "list/list_internal.hpp"

using namespace klib::list;

namespace {

// The slot to store `key` in: its equal key's slot, else the first keyless
// slot on its probe path; -1 when the table has none.
int choose_slot(const KLIBCSzHash* h, const char* key)
{
    int start = static_cast<int>(hash_value(key) % static_cast<uint32_t>(h->buckets));
    const KLIBCSzHashSlot* s = slots(h);
    if ((s[start].key != nullptr && std::strcmp(s[start].key, key) == 0) ||
        (s[start].key == nullptr && s[start].value == nullptr)) {
        return start;
    }
    // A tombstone can be reused, but the probe must go on first: the same key may sit further
    // along, and storing early would duplicate it.
    int firstKeyless = s[start].key == nullptr ? start : -1;
    for (int i = (start + 1) % h->buckets; i != start; i = (i + 1) % h->buckets) {
        if (s[i].key != nullptr) {
            if (std::strcmp(s[i].key, key) == 0) {
                return i;
            }
            continue;
        }
        if (firstKeyless < 0) {
            firstKeyless = i;
        }
        if (s[i].value == nullptr) {
            break;
        }
    }
    return firstKeyless;
}

// Does no bounds check; callers must have made sure that the string and its NUL fit in the free
// bytes.
char* put(KLIBCSzHash* h, const char* str)
{
    size_t len = std::strlen(str) + 1;
    char* at = h->next;
    std::memcpy(at, str, len);
    h->next += len;
    h->free -= static_cast<int>(len);
    return at;
}

// Rebuilds into a block of `buckets` slots and `capacity` bytes, copying the
// live pairs in slot order; the garbage of removed and replaced strings is
// left behind. Null on allocation failure, with the old block untouched.
KLIBCSzHash* rebuild(const KLIBCSzHash* h, int buckets, int capacity)
{
    KLIBCSzHash* n = hash_new(buckets, capacity);
    if (n == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < h->buckets; ++i) {
        const KLIBCSzHashSlot& s = slots(h)[i];
        if (s.key == nullptr) {
            continue;
        }
        // Slots are chosen afresh because the start position depends on the slot count.
        int at = choose_slot(n, s.key);
        slots(n)[at].key = put(n, s.key);
        slots(n)[at].value = put(n, s.value);
        ++n->count;
    }
    return n;
}

}  // namespace

int KLIBCSzHashSetValue(KLIBCSzHash** hash, const char* key, const char* value)
{
    if (hash == nullptr || *hash == nullptr || key == nullptr || value == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    KLIBCSzHash* h = *hash;
    size_t valueLen = std::strlen(value);
    int existing = hash_lookup(h, key);
    // The limit is the current value's length, not the room it once had: after "abcdef" is
    // replaced by "ab", storing "abcd" takes new space.
    if (existing >= 0 && valueLen <= std::strlen(slots(h)[existing].value)) {
        std::memcpy(slots(h)[existing].value, value, valueLen + 1);
        return existing;
    }

    long long need = static_cast<long long>(valueLen) + 1;
    if (existing < 0) {
        need += static_cast<long long>(std::strlen(key)) + 1;
    }
    int keyless = h->buckets - h->count;
    // Tombstones count as keyless here. With 31 slots, 24 keys leave 7 keyless (0.226), so the
    // next store that is not done in place grows the table to 4 * 31 - 5 = 119 slots.
    bool crowded = static_cast<double>(keyless) / h->buckets < 0.25;
    bool short_of_space = need >= h->free;
    if (crowded || short_of_space) {
        long long buckets = crowded ? 4LL * h->buckets - 5 : h->buckets;
        long long capacity = h->capacity;
        if (short_of_space) {
            // Reserves average-sized room for each keyless slot: capacity 512, 31 slots, 10 keys
            // and need 20 give 512 + 21 * 51 + 20 = 1603.
            long long avg = h->count > 0 ? h->capacity / h->count : need;
            capacity += static_cast<long long>(h->buckets - h->count) * avg + need;
        }
        if (buckets > INT_MAX / 64 || capacity > INT_MAX / 2) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return -1;
        }
        KLIBCSzHash* n = rebuild(h, static_cast<int>(buckets), static_cast<int>(capacity));
        if (n == nullptr) {
            KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
            return -1;
        }
        std::free(h);
        h = n;
        *hash = n;
    }

    // Searched again since a rebuild may have moved the key found earlier.
    int at = choose_slot(h, key);
    if (at < 0) {
        KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
        return -1;
    }
    KLIBCSzHashSlot& s = slots(h)[at];
    if (s.key == nullptr) {
        s.key = put(h, key);
        ++h->count;
    }
    s.value = put(h, value);
    return at;
}
