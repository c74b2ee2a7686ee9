// What an installed update holds: the patch's images on the flash with
// FIS entries that record them, the eMMC boot files, the archive and
// payload staged with a checksum file that verifies them, the patch
// directory less what staging moved, and the recover patch; everything
// else of the flash and the volume as before.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "judge/finding.hpp"
#include "judge/snapshot.hpp"

namespace sandbox::sweep {

// How a partition came out of a run, by name.
struct PartitionState {
    std::string name;
    int number = 0;  // N of /dev/mtdN
    // "image" (holds the patch's image, its FIS entry agrees), "unchanged"
    // (as before the run: bytes, place and FIS entry), "differs".
    std::string state;
    bool moved = false;
    bool resized = false;
};

// The names at the top of a patch directory (its tree) that its recover
// patch takes: its files but the archive, the payload, the list, the
// signature and the boot loader's image; the sas tool's directory.
std::vector<std::string> recover_files(const std::map<std::string, std::string>& patch);

// Whether the appliance `have` holds the patch, whole, over `origin`:
// nothing found when it does, -a passing on its recover patch (and, with
// `judgeA`, changing nothing it may not). Fills `states`.
Finding applied(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have, const std::string& updater,
                std::vector<PartitionState>& states, bool judgeA = false);

// The whole chip after a run that installed the patch: each partition the
// patch has an image for holds it and its FIS entry records it; every
// other partition, every other FIS entry, the rest of the FIS directory
// block and the chip outside the partitions are as before. Fills `states`.
Finding judge_flash(Sandbox& sb, const Subject& s, const Snapshot& origin, const Snapshot& have,
                    std::vector<PartitionState>& states);

}  // namespace sandbox::sweep
