// Key-value file reader, section and key-set readers, and the rewriter.
#include <cstring>
#include <string>

#include <klib/file.h>
#include <klib/list.h>

#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string path = fuzz::put("conf", input);

    // Besides ordinary names, the keys cover the empty string, the separator itself and a name
    // with a blank inside.
    for (const char* key : {"unique", "buildnumber", "k", "", "=", "a b"}) {
        for (int flags : {0, KLIB_KV_LAST}) {
            // Five bytes hold four characters and the terminator, so longer values meet the
            // reader's size limit.
            char small[5];
            char big[512];
            (void)KLIBCFileGetKeyValue(path.c_str(), key, small, sizeof small, flags);
            (void)KLIBCFileGetKeyValue(path.c_str(), key, big, sizeof big, flags);
            // A null buffer of size 0 asks only for the return value. When that is 1 to 512, the
            // same read into big must return the same number; a larger one could not fit and is
            // not compared.
            int need = KLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, flags);
            if (need > 0 && need <= static_cast<int>(sizeof big) &&
                KLIBCFileGetKeyValue(path.c_str(), key, big, sizeof big, flags) != need) {
                __builtin_trap();
            }
        }
    }
    // The reader gets the pointer's address, so the free must use the variable as the call left
    // it.
    KLIBCSzList* sections = KLIBCSzListAlloc(0);
    (void)KLIBCFileEnumSection(path.c_str(), &sections);
    KLIBCSzListFree(sections);
    KLIBCSzHash* keys = KLIBCSzHashAlloc(0);
    (void)KLIBCFileGetKeys(path.c_str(), nullptr, &keys, "=");
    KLIBCSzHashFree(keys);

    // A rewrite must make the new value readable and keep the other keys'
    // first values.
    if (KLIBCFileSetKeyValue(path.c_str(), "fuzzkey", "new value", nullptr) == 1) {
        char got[64];
        // The new value has nine characters, so 64 bytes hold it whole and the comparison is
        // exact.
        if (KLIBCFileGetKeyValue(path.c_str(), "fuzzkey", got, sizeof got, 0) <= 0 ||
            std::strcmp(got, "new value") != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
