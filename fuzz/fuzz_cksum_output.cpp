// The readers of the checksum tool's output ("<crc> <size> <name>"): the
// checksum list verifier's, which compares it with the list's expected
// values, and the boot loader comparison's, which takes its first two words.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <klib/error.h>

#include "cksum/cksum_internal.hpp"
#include "fuzz_util.hpp"
#include "updater/boot/boot.h"

namespace {

bool ends_field(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\0';
}

// The first two fields of the first line when both are short enough to be
// compared whole; empty when there are not two.
std::pair<std::string, std::string> two_fields(std::string_view input)
{
    std::string_view line = input.substr(0, 511);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\0'));
    std::string fields[2];
    size_t i = 0;
    for (std::string& f : fields) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        while (i < line.size() && !ends_field(line[i])) {
            f += line[i++];
        }
        if (f.empty() || f.size() >= 15) {
            return {};
        }
    }
    return {fields[0], fields[1]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string tmp = fuzz::put("cksum.out", input);

    for (const char* crc : {"0", "4294967295", ""}) {
        uint32_t rc = klib::cksum::compare_tmp(tmp.c_str(), crc, "0");
        if (rc != 0 && rc != KLIB_ERR_CKSUM_MISMATCH) {
            __builtin_trap();
        }
    }
    (void)klib::cksum::compare_tmp(tmp.c_str(), nullptr, nullptr);
    if (FILE* f = std::fopen(tmp.c_str(), "re")) {
        char sum[16];
        char length[16];
        if (UPDTReadCksum(f, sum, length) == 0 && (std::strlen(sum) > 15 || std::strlen(length) > 15)) {
            __builtin_trap();
        }
        std::fclose(f);
    }
    // Output that names a checksum and a size matches exactly those.
    auto [crc, bytes] = two_fields(input);
    if (!crc.empty()) {
        if (klib::cksum::compare_tmp(tmp.c_str(), crc.c_str(), bytes.c_str()) != 0) {
            __builtin_trap();
        }
        std::string other = crc + "1";
        if (klib::cksum::compare_tmp(tmp.c_str(), other.c_str(), bytes.c_str()) == 0) {
            __builtin_trap();
        }
    }
    return 0;
}
