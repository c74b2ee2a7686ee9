// kest-rehearse's appliance description: what it accepts is an appliance
// that can be built.
#include <string>

#include "fuzz_util.hpp"
#include "gate/description.hpp"

// Feeds arbitrary bytes to the appliance parser as a file and traps when its answer breaks a
// promise. A rejected input must come with an error that starts with the file's path; an accepted
// one must describe a consistent partition layout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > fuzz::kMaxInput) {
        return 0;
    }
    std::string path = fuzz::put("appliance", std::string_view(reinterpret_cast<const char*>(data), size));
    rehearse::ApplianceSpec spec;
    std::string error;
    if (!rehearse::read_appliance(path, spec, error)) {
        if (error.rfind(path, 0) != 0) {
            __builtin_trap();  // an error names the file
        }
        return 0;
    }
    bool fis = false;
    for (size_t i = 0; i < spec.partitions.size(); ++i) {
        const rehearse::PartitionSpec& p = spec.partitions[i];
        fis = fis || p.name == "FIS directory";
        // The sum is taken in 64 bits so it cannot wrap: base 0xFFFF0000 with size 0x10000 ends
        // exactly at 4 GiB and passes.
        if (p.size == 0 || p.base % spec.eraseSize != 0 || p.size % spec.eraseSize != 0 || p.length > p.size ||
            uint64_t{p.base} + p.size > 0x100000000ULL) {
            __builtin_trap();
        }
        for (size_t k = 0; k < i; ++k) {
            const rehearse::PartitionSpec& o = spec.partitions[k];
            // Ranges exclude their end, so neighbours may touch: 0 to 0x40000 and one starting at
            // 0x40000 do not overlap.
            if (p.base < uint64_t{o.base} + o.size && o.base < uint64_t{p.base} + p.size) {
                __builtin_trap();
            }
        }
    }
    if (!fis || spec.volumes.empty() || spec.volumes.front().path != "/volume1" || (spec.emmc && spec.bootFiles.empty())) {
        __builtin_trap();
    }
    return 0;
}
