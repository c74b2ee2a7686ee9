#include "rehearse/plant/plant.hpp"

namespace rehearse {

const std::vector<PlantedFault>& planted_faults()
{
    static const std::vector<PlantedFault> faults = {
        {"truncated-archive", "the staged root archive cut to half its size", "KestUpgrade.tar", false},
        {"no-checksum-file", "the staged archive's checksum file deleted", "no /volume1/checksum.kest", false},
        {"flash-byte", "one byte of the zImage partition changed", "mtd1 (zImage) differs from the patch's image",
         false},
        {"stray-boot-file", "a stray file (zImage.Q7xk2P) left on the eMMC boot partition", "zImage.Q7xk2P", true},
        {"exit-after-success", "exit status 1 after the final record R:0", "exit 1 but the last progress record is [R:0",
         false},
        {"no-sync", "every fsync, fdatasync, syncfs and sync a no-op", "was not synced", false},
        {"no-recover", "no recover patch built (/.kest/patch removed)", "no recover patch", false},
        {"fis-entry-zeroed", "the FIS entry of RedBoot Config set to 0/0/0", "the FIS entry of RedBoot Config", false},
        {"erased-block", "the first erase block of RedBoot Config, which no update touches, erased",
         "(RedBoot Config) differs from before the run", false},
        {"staged-byte", "one byte of a staged package changed", "KestUpgradePackages", false},
        {"earlier-file-deleted", "a file the upgrade volume held before the run deleted",
         "the upgrade volume (- ", false},
    };
    return faults;
}

const PlantedFault* planted_fault(const std::string& id)
{
    // Compares contents, as one side is a std::string. The loop takes a reference, so the address
    // returned is that of the table's own row and not of a copy that dies with the loop.
    for (const PlantedFault& f : planted_faults()) {
        if (id == f.id) {
            return &f;
        }
    }
    // rehearse() turns null into bad input. The word "list" is no id and would end here too, so
    // rehearse() handles it before it looks a fault up.
    return nullptr;
}

}  // namespace rehearse
