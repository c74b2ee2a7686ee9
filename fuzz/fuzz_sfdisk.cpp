// The reader of the sfdisk listing behind RCPartitionConfigs, fed what the
// tool would print on its standard output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "updater/preflight/preflight.h"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// What the reader may accept: the first line as fgets gives it in 256 bytes,
// holding five blank-separated fields of which the fifth is followed by a
// blank.
bool acceptable(std::string_view input)
{
    std::string_view line = input.substr(0, 255);
    line = line.substr(0, line.find('\n'));
    line = line.substr(0, line.find('\0'));
    size_t i = 0;
    for (int field = 0; field < 5; ++field) {
        while (i < line.size() && blank(line[i])) {
            ++i;
        }
        if (i == line.size()) {
            return false;
        }
        while (i < line.size() && !blank(line[i])) {
            ++i;
        }
    }
    return i < line.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > fuzz::kMaxInput) {
        return 0;
    }
    (void)fuzz::scratch();  // silences the log
    // A private copy, so that the stream never reads the fuzzer's buffer.
    std::vector<char> copy(data, data + size);
    FILE* in = ::fmemopen(copy.data(), copy.size(), "r");
    if (in == nullptr) {
        return 0;
    }
    unsigned long long start = 0;
    unsigned id = 0;
    long long sectors = RCReadPartitionLine(in, &start, &id);
    // The whole listing is consumed, so that the tool never blocks.
    if (std::fgetc(in) != EOF) {
        __builtin_trap();
    }
    std::fclose(in);
    if (sectors < -1 || (sectors >= 0 && !acceptable(std::string_view(copy.data(), copy.size())))) {
        __builtin_trap();
    }
    return 0;
}
