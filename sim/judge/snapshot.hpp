// What a run leaves that is judged: the appliance seen at one moment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "judge/subject.hpp"

namespace sandbox::sweep {

// What a run leaves that is judged. Trees map a path (relative to their
// root) to its digest: its content (size and CRC "123:456", "dir" or
// "link:TARGET"), its mode in octal, its owner and its extended attributes
// (judge/digest.hpp): "123:456 100644 0:0".
struct Snapshot {
    std::vector<std::string> partitionNames;  // /dev/mtdN names, in number order
    std::vector<std::string> partitions;      // size and CRC of each, as the table places them
    std::string fisDirectory;                 // the bytes of the FIS directory partition
    std::string geometry;                     // the kernel's partition table
    std::string outside;                      // size and CRC of the chip's bytes outside every partition
    std::map<std::string, std::string> emmc;        // the eMMC boot partition
    std::map<std::string, std::string> patch;       // the patch directory
    std::map<std::string, std::string> volume;      // the upgrade volume, without the patch and kestb@ckup
    std::map<std::string, std::string> bootBackup;  // kestb@ckup on the volume
    bool hasBootBackup = false;                     // whether kestb@ckup exists (empty or not)
    std::map<std::string, std::string> recover;     // /.kest on the system partition
    std::map<std::string, std::string> system;      // the system partition outside /.kest
    std::map<std::string, std::string> volumes;     // every other volume, as "/volume2/name"
    std::map<std::string, std::string> root;        // the running root but what the update may write, as "/etc/name"
};

Snapshot snapshot(Sandbox& sb, const Subject& subject);

}  // namespace sandbox::sweep
