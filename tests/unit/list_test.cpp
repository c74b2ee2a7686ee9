// String lists and string hashes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <klib/error.h>
#include <klib/list.h>

#include "fixture.hpp"

namespace {

// Exercises string lists and string hashes through small owners that free them when a test ends.
// Calls that may need more room take the address of the pointer, so they can replace it when the
// block grows, and the owners hold the current one. Fixed cases cover sorting, holes, limits and
// collisions, and a random run compares the hash with std::map.
struct List : testing_util::ListHolder {
    explicit List(int size = 0)
    {
        // The base class has already allocated a list, which has to be freed before the pointer is
        // replaced.
        KLIBCSzListFree(l);
        l = KLIBCSzListAlloc(size);
    }
};

struct Hash {
    KLIBCSzHash* h = KLIBCSzHashAlloc(0);
    ~Hash() { KLIBCSzHashFree(h); }
};

TEST(SzList, SmallAllocationGetsMinimumBlock)
{
    List list(100);
    EXPECT_EQ(list.l->size, 512);
    // The header sits in the same block as the entries, so an empty list has 512 bytes less the
    // header free.
    EXPECT_EQ(list.l->free, 512 - static_cast<int>(sizeof(KLIBCSzList)));
    EXPECT_EQ(list.l->count, 0);
}

TEST(SzList, InsertPastEndLeavesHoles)
{
    List list;
    // Inserting at 3 into an empty list makes four entries. Slots 0 to 2 are holes that read as
    // empty strings, yet a search for an empty string does not match them, and compacting drops
    // them.
    EXPECT_EQ(KLIBCSzListInsert(&list.l, 3, "x"), 3);
    EXPECT_EQ(list.items(), (std::vector<std::string>{"", "", "", "x"}));
    EXPECT_EQ(KLIBCSzListFind(list.l, ""), -1);
    EXPECT_EQ(KLIBCSzListFind(list.l, "x"), 3);
    KLIBCSzListCompact(list.l);
    EXPECT_EQ(list.items(), (std::vector<std::string>{"x"}));
}

TEST(SzList, GrowsAndKeepsEverything)
{
    List list;
    std::vector<std::string> expected;
    for (int i = 0; i < 2000; ++i) {
        expected.push_back("entry-" + std::to_string(i));
        ASSERT_EQ(KLIBCSzListPush(&list.l, expected.back().c_str()), i);
    }
    KLIBCSzListRemove(list.l, 0);
    expected.erase(expected.begin());
    // Removing the first entry moved the others down and left 1999, so this push gets index 1999.
    // Its 5000 characters alone exceed the minimum block of 512 bytes.
    ASSERT_EQ(KLIBCSzListPush(&list.l, std::string(5000, 'y').c_str()), 1999);
    expected.push_back(std::string(5000, 'y'));
    EXPECT_EQ(list.items(), expected);
    EXPECT_GE(list.l->free, 0);
}

TEST(SzList, SortedPushKeepsOrderAndDuplicates)
{
    List list;
    // The list is sorted while empty, and later pushes keep the order. By bytes, Z (0x5A) comes
    // before a (0x61), so Zebra is first.
    KLIBCSzListSort(list.l, KLIB_LIST_SORT_BYTES);
    for (const char* s : {"pear", "apple", "fig", "apple", "Zebra"}) {
        ASSERT_GE(KLIBCSzListPush(&list.l, s), 0);
    }
    EXPECT_EQ(list.items(), (std::vector<std::string>{"Zebra", "apple", "apple", "fig", "pear"}));
    EXPECT_EQ(KLIBCSzListFind(list.l, "fig"), 3);
    EXPECT_EQ(KLIBCSzListFind(list.l, "kiwi"), -1);
    // A search has to suit the sort order of the list. The result is -1 as for a missing string,
    // so only the error code tells the two apart.
    EXPECT_EQ(KLIBCSzListCaseFind(list.l, "fig"), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

TEST(SzList, CaseSortedUsesUnicodeComparison)
{
    List list;
    KLIBCSzListSort(list.l, KLIB_LIST_SORT_CASE);
    for (const char* s : {"b", "Ä", "a", "C"}) {
        ASSERT_GE(KLIBCSzListPush(&list.l, s), 0);
    }
    // By bytes the umlaut would come last, since its UTF-8 form starts with 0xC3; here it sorts
    // next to the plain a.
    EXPECT_EQ(list.items(), (std::vector<std::string>{"a", "Ä", "b", "C"}));
    EXPECT_EQ(KLIBCSzListCaseFind(list.l, "c"), 3);
    EXPECT_EQ(KLIBCSzListFind(list.l, "C"), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

TEST(SzList, SortCompactsUnsortedList)
{
    List list;
    // This leaves holes at 0 and 1, and the next push goes to index 3. Sorting drops the holes, so
    // two of four entries remain.
    KLIBCSzListInsert(&list.l, 2, "b");
    KLIBCSzListPush(&list.l, "a");
    KLIBCSzListSort(list.l, KLIB_LIST_SORT_BYTES);
    EXPECT_EQ(list.items(), (std::vector<std::string>{"a", "b"}));
}

TEST(SzList, Dump2StrBoundaries)
{
    List list;
    KLIBCSzListPush(&list.l, "a");
    KLIBCSzListPush(&list.l, "bc");
    char buf[8];
    // The text "a, bc" has 5 characters and needs 6 bytes with its NUL, so a size of 5 fails and 6
    // is just enough. The returned length leaves out the NUL.
    EXPECT_EQ(KLIBCSzListDump2Str(list.l, ", ", buf, 5), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OVERFLOW);
    EXPECT_EQ(KLIBCSzListDump2Str(list.l, ", ", buf, 6), 5);
    EXPECT_STREQ(buf, "a, bc");
    EXPECT_EQ(KLIBCSzListDump2Str(list.l, "", buf, 8), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(KLIBCSzListDump2Str(list.l, ",", buf, 0), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

TEST(SzList, GetAndRemoveOutOfRange)
{
    List list;
    EXPECT_EQ(KLIBCSzListGet(list.l, 0), nullptr);
    EXPECT_EQ(KLIBCSzListRemove(list.l, -1), nullptr);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
    EXPECT_EQ(KLIBCSzListInsert(&list.l, -1, "x"), -1);
}

TEST(SzList, UnionInPlaceAndNew)
{
    List a;
    List b;
    for (const char* s : {"x", "y"}) {
        KLIBCSzListPush(&a.l, s);
    }
    for (const char* s : {"y", "z"}) {
        KLIBCSzListPush(&b.l, s);
    }
    // With this flag the union is a separate list that the caller must free, and the first list
    // stays as it was. Without it, as further down, the first list itself receives the missing
    // "z".
    KLIBCSzList* fresh = KLIBCSzListOr(&a.l, b.l, KLIB_LIST_OR_NEW);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(a.items(), (std::vector<std::string>{"x", "y"}));
    List holder;
    // The holder gives up its own list first, then takes over the new one and frees it at the end.
    KLIBCSzListFree(holder.l);
    holder.l = fresh;
    EXPECT_EQ(holder.items(), (std::vector<std::string>{"x", "y", "z"}));

    ASSERT_NE(KLIBCSzListOr(&a.l, b.l, 0), nullptr);
    EXPECT_EQ(a.items(), (std::vector<std::string>{"x", "y", "z"}));

    List bytes;
    List cases;
    KLIBCSzListSort(bytes.l, KLIB_LIST_SORT_BYTES);
    KLIBCSzListSort(cases.l, KLIB_LIST_SORT_CASE);
    // Lists sorted by different rules are not merged.
    EXPECT_EQ(KLIBCSzListOr(&bytes.l, cases.l, 0), nullptr);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

// Two keys whose byte sums are equal land in the same slot.
TEST(SzHash, TombstoneKeepsCollidingKeyReachable)
{
    Hash h;
    // Setting the same key again returns the same slot.
    ASSERT_EQ(KLIBCSzHashSetValue(&h.h, "ab", "1"), KLIBCSzHashSetValue(&h.h, "ab", "1"));
    int second = KLIBCSzHashSetValue(&h.h, "ba", "2");
    ASSERT_GE(second, 0);
    EXPECT_NE(KLIBCSzHashRemoveKey(h.h, "ab"), nullptr);
    EXPECT_EQ(KLIBCSzHashRemoveKey(h.h, "ab"), nullptr);
    // The search for "ba" must go on past the slot that "ab" gave up. If that slot looked as if it
    // had never been used, the search would end there and the key would be lost.
    EXPECT_STREQ(KLIBCSzHashGetValue(h.h, "ba"), "2");
    EXPECT_EQ(KLIBCSzHashGetValue(h.h, "ab"), nullptr);
    EXPECT_EQ(h.h->count, 1);
}

TEST(SzHash, CrowdedTableGrowsTo119Slots)
{
    Hash h;
    for (int i = 0; i < 24; ++i) {
        ASSERT_GE(KLIBCSzHashSetValue(&h.h, ("k" + std::to_string(i)).c_str(), "v"), 0);
    }
    EXPECT_EQ(h.h->buckets, 31);
    // The table still has 31 slots with 24 keys; the 25th key makes it grow, and all keys are
    // still counted afterwards.
    ASSERT_GE(KLIBCSzHashSetValue(&h.h, "one-more", "v"), 0);
    EXPECT_EQ(h.h->buckets, 119);
    EXPECT_EQ(h.h->count, 25);
}

TEST(SzHash, ReplacesValuesAndEnumerates)
{
    Hash h;
    KLIBCSzHashSetValue(&h.h, "k", "long value");
    // A shorter value must not leave the tail of the old one behind, and the longer one after it
    // must not be cut to the old length.
    KLIBCSzHashSetValue(&h.h, "k", "short");
    EXPECT_STREQ(KLIBCSzHashGetValue(h.h, "k"), "short");
    KLIBCSzHashSetValue(&h.h, "k", "a much longer value than before");
    EXPECT_STREQ(KLIBCSzHashGetValue(h.h, "k"), "a much longer value than before");
    KLIBCSzHashSetValue(&h.h, "", "empty key");
    EXPECT_STREQ(KLIBCSzHashGetValue(h.h, ""), "empty key");
    List keys;
    EXPECT_EQ(KLIBCSzHashEnumKey(h.h, &keys.l), 2);
    EXPECT_EQ(KLIBCSzHashEnumKey(nullptr, nullptr), -1);
}

// Against a std::map model, with removals, replacements and growth.
TEST(SzHash, BehavesLikeAMap)
{
    Hash h;
    std::map<std::string, std::string> model;
    // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        // With 700 possible keys and 20000 steps, keys are often replaced, removed and added
        // again, which makes the table reuse slots.
        std::string key = "key" + std::to_string(rng() % 700);
        switch (rng() % 4) {
        case 0:
            // Both sides remove the key, and they must agree on whether it was there.
            EXPECT_EQ(KLIBCSzHashRemoveKey(h.h, key.c_str()) != nullptr, model.erase(key) == 1);
            break;
        default: {
            std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
            ASSERT_GE(KLIBCSzHashSetValue(&h.h, key.c_str(), value.c_str()), 0);
            model[key] = value;
        }
        }
    }
    // Removed keys must not be counted, even if their slots are still marked.
    EXPECT_EQ(h.h->count, static_cast<int>(model.size()));
    for (const auto& [k, v] : model) {
        const char* got = KLIBCSzHashGetValue(h.h, k.c_str());
        ASSERT_NE(got, nullptr) << k;
        EXPECT_EQ(got, v);
    }
}

}  // namespace
