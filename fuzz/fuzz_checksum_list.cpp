// The checksum list reader, over a directory with a few files.
#include <string>

#include <klib/error.h>

#include "cksum/cksum_internal.hpp"
#include "fuzz_util.hpp"

namespace {

// Every outcome is one of the documented codes.
void check(uint32_t rc)
{
    switch (rc) {
    case 0:
    case KLIB_ERR_NO_ENTRY:
    case KLIB_ERR_OPEN:
    case KLIB_ERR_CKSUM_MISMATCH:
    case KLIB_ERR_STAT:
    case KLIB_ERR_SYSTEM:
    case KLIB_ERR_WRITE:
    case KLIB_ERR_OUT_OF_RANGE:
    case KLIB_ERR_SEEK:
    case KLIB_ERR_READ:
        break;
    default:
        // A code outside the list stops the process here, so the fuzzer reports the input as a
        // crash even though nothing faulted.
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    const std::string& dir = fuzz::scratch();
    // The static initializer writes "a" and "b" on the first input only; later inputs skip it and
    // replace just checksum.kest.
    static const bool once = [&] {
        fuzz::put("a", "alpha content\n");
        fuzz::put("b", std::string(5000, 'b'));
        return true;
    }();
    (void)once;
    fuzz::put("checksum.kest", std::string_view(reinterpret_cast<const char*>(data), size));
    std::string tmp = dir + "/cksum.tmp";
    const klib::cksum::Paths paths{tmp.c_str(), KEST_CKSUM_BINARY};
    check(klib::cksum::check_dir(dir.c_str(), paths));
    // "a" exists on disk from the first input on, so whether it counts as listed depends on the
    // fuzzed list alone.
    check(klib::cksum::check_listed(dir.c_str(), "a", paths));
    return 0;
}
