// The cluster's node status file: host names and their status words.
#include <string>

#include "fuzz_util.hpp"
#include "ha/ha_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nodes = ha::parse_node_status(input);
    for (const auto& [host, flags] : nodes) {
        // A host name never holds the separator or a line end, and only the
        // six status bits are ever set.
        if (host.find(':') != std::string::npos || host.find('\n') != std::string::npos || (flags & ~0x7E) != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
