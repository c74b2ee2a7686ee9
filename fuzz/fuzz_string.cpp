// Tokenising, trimming, key matching, name matching and Unicode routines.
#include <cstring>
#include <string>

#include <klib/file.h>
#include <klib/list.h>
#include <klib/str.h>
#include <klib/unicode.h>

#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    fuzz::scratch();  // silences the logs
    std::string a(reinterpret_cast<const char*>(data), size);
    // The first 0x01 byte splits the input in two: "abc\x01de" gives a = "abc" and b = "de".
    // Without one, a is the whole input and b is "x". b is taken first, because split is an offset
    // into the uncut text.
    size_t split = a.find('\x01');
    std::string b = split == std::string::npos ? std::string("x") : a.substr(split + 1);
    a = a.substr(0, split == std::string::npos ? a.size() : split);
    a = a.c_str();  // the routines take NUL-terminated text
    b = b.c_str();

    // Trimming works in place, so it gets a copy. t.size() keeps the old length, which is why the
    // returned length is checked against strlen.
    std::string t = a;
    int n = KLIBCStrTrimSpace(t.data(), nullptr);
    if (n < 0 || static_cast<size_t>(n) != std::strlen(t.c_str())) {
        __builtin_trap();
    }
    std::string copy = a;
    // The cursor moves through a separate copy until the call returns null, as a is still needed
    // unchanged below.
    char* cursor = copy.data();
    while (KLIBCStrSepNonEmpty(&cursor, "=, \t") != nullptr) {
    }
    KLIBCSzList* list = KLIBCSzListAlloc(0);
    (void)KLIBCStrTok(a.c_str(), ",= ", &list);
    KLIBCSzListSort(list, KLIB_LIST_SORT_CASE);
    (void)KLIBCSzListCaseFind(list, b.c_str());
    char joined[256];
    (void)KLIBCSzListDump2Str(list, ", ", joined, sizeof joined);
    KLIBCSzListFree(list);

    std::string line = a;
    (void)KLIBCFileLineKeyMatch(line.data(), b.c_str());
    for (int flags : {0, KLIB_MATCH_PREFIX, KLIB_MATCH_SUFFIX, KLIB_MATCH_UPPER | KLIB_MATCH_SUFFIX}) {
        (void)KLIBCFileLineMatch(a.c_str(), b.c_str(), flags);
    }
    char upper[64];
    int len = KLIBCUnicodeUtf8StrUpper(a.c_str(), upper, sizeof upper);
    // upper holds at most 63 characters and the terminator, so a length of 64 or more is not
    // compared.
    if (len >= 0 && len < static_cast<int>(sizeof upper) && std::strlen(upper) != static_cast<size_t>(len)) {
        __builtin_trap();
    }
    int ab = KLIBCUnicodeUtf8StrCaseCmp(a.c_str(), b.c_str());
    int ba = KLIBCUnicodeUtf8StrCaseCmp(b.c_str(), a.c_str());
    // Swapping the arguments must flip the sign: 1 against -1, 0 against 0. A result of -2 on
    // either side is no ordering and skips the check.
    if (ab != -2 && ba != -2 && ab != -ba) {
        __builtin_trap();
    }
    return 0;
}
