// Where a run leaves the single-copy boot medium unbootable: from the first
// erase that reaches an image (where it lay before the run, or a neighbour
// grown into its space) until that image's FIS entry is rewritten, the
// boot loader would find the image half written. A power cut there with no
// rerun before the next boot bricks the appliance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sandbox::sweep {

// A partition where it lay before the run.
struct Extent {
    std::string name;
    int number = 0;  // N of /dev/mtdN
    uint64_t base = 0;
    uint64_t size = 0;
};

// One window: a cut just before flash request `from` up to and including
// request `to` (places in kestsim::flash_requests of the run's calls log)
// leaves `image` half written.
struct Window {
    std::string image;
    size_t from = 0;
    size_t to = 0;
};

// The images that have a window: the boot loader and the images the FIS
// directory names for it to boot.
inline const char* const kBootImages[] = {"RedBoot", "zImage", "rd.gz", "vendor"};

// The windows of a run from its calls log, with the partitions as they lay
// before it (`before`, from the flash's table).
std::vector<Window> boot_windows(const std::string& flashCalls, const std::vector<Extent>& before);
// The partitions of a snapshot's geometry ("N OFFSET SIZE" lines) with
// their names (by N).
std::vector<Extent> extents_of(const std::string& geometry, const std::vector<std::string>& names);

}  // namespace sandbox::sweep
