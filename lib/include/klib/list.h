// String lists and string hashes: each one heap block that owns copies of
// its strings, freed with one call. Operations that may move the block take
// the caller's reference and replace it.
#pragma once

#include <cstdint>

inline constexpr int KLIB_LIST_UNSORTED = 0;
inline constexpr int KLIB_LIST_SORT_BYTES = 0x1;  // sorted by byte order, case matters
inline constexpr int KLIB_LIST_SORT_CASE = 0x10;  // sorted ignoring case (Unicode)
inline constexpr int KLIB_LIST_OR_NEW = 0x1000;   // KLIBCSzListOr: build a new list

struct KLIBCSzList {
    int size;      // bytes in the whole block
    int count;     // entries
    int free;      // bytes between the entry array and the string area
    int sortMode;  // KLIB_LIST_UNSORTED, _SORT_BYTES or _SORT_CASE
    char* top;     // start of the string area, which grows down from the end
    char* empty;   // the block's last byte: the empty string that fills holes
    // entries (char*) follow the header
};

struct KLIBCSzHashSlot {
    char* key;    // null: empty slot (value null too) or tombstone (value set)
    char* value;
};

struct KLIBCSzHash {
    int capacity;  // bytes in the string area
    int free;      // bytes left in the string area
    int buckets;   // slots
    int count;     // keys stored
    char* next;    // where the next string goes
    // slots (KLIBCSzHashSlot[buckets]) then the string area follow the header
};

// A new empty unsorted list of `size` bytes (at least 512), or null
// (KLIB_ERR_NO_MEMORY).
[[nodiscard]] KLIBCSzList* KLIBCSzListAlloc(int size);
void KLIBCSzListFree(KLIBCSzList* list);
// Empties the list and keeps its block.
void KLIBCSzListReset(KLIBCSzList* list);
// The string at `index`, or null (KLIB_ERR_BAD_ARGUMENT).
[[nodiscard]] const char* KLIBCSzListGet(const KLIBCSzList* list, int index);
// Appends (or inserts in order in a sorted list). Index, or -1.
int KLIBCSzListPush(KLIBCSzList** list, const char* str);
// Inserts at `index`; past the end the gap becomes empty holes. In a sorted
// list the index is ignored. Index stored at, or -1.
int KLIBCSzListInsert(KLIBCSzList** list, int index, const char* str);
// Removes the entry and returns its string (valid until the next expansion),
// or null (KLIB_ERR_BAD_ARGUMENT).
const char* KLIBCSzListRemove(KLIBCSzList* list, int index);
// Index of the first equal entry, or -1. Refuses lists sorted ignoring case.
[[nodiscard]] int KLIBCSzListFind(const KLIBCSzList* list, const char* str);
// Index of the first entry equal ignoring case, or -1. Refuses byte-sorted lists.
[[nodiscard]] int KLIBCSzListCaseFind(const KLIBCSzList* list, const char* str);
void KLIBCSzListSort(KLIBCSzList* list, int mode);
void KLIBCSzListCompact(KLIBCSzList* list);
// Joins the entries with `sep` into `buf`. Length, or -1 (KLIB_ERR_OVERFLOW
// when it does not fit).
int KLIBCSzListDump2Str(const KLIBCSzList* list, const char* sep, char* buf, int size);
// Union of both lists into *list (flags 0) or into a new list (flags
// KLIB_LIST_OR_NEW). The resulting list, or null.
KLIBCSzList* KLIBCSzListOr(KLIBCSzList** list, const KLIBCSzList* other, int flags);
// Doubles the block. The new block, or null (KLIB_ERR_NO_MEMORY); on success
// the old block is freed.
[[nodiscard]] KLIBCSzList* KLIBCSzListExpand(KLIBCSzList* list);

// A new hash with 31 slots and a string area of `size` bytes (at least 512).
[[nodiscard]] KLIBCSzHash* KLIBCSzHashAlloc(int size);
void KLIBCSzHashFree(KLIBCSzHash* hash);
// Stores or replaces a value. Slot index, or -1.
int KLIBCSzHashSetValue(KLIBCSzHash** hash, const char* key, const char* value);
[[nodiscard]] const char* KLIBCSzHashGetValue(const KLIBCSzHash* hash, const char* key);
// Non-null when the key was removed.
const char* KLIBCSzHashRemoveKey(KLIBCSzHash* hash, const char* key);
// Number of keys, each pushed to *list when given; -1 for a null hash or a
// failed push.
int KLIBCSzHashEnumKey(const KLIBCSzHash* hash, KLIBCSzList** list);
