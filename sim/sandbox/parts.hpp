// Where the programs of the simulation find their parts (the preloaded
// libraries, the stand-in tools, the example appliances, the report's
// schema): beside the program itself, in ../lib/kest-rehearse and
// ../share/kest-rehearse from the directory it was started from, as an
// install lays them out. A build tree lays out the same two directories
// (build/lib/kest-rehearse, build/share/kest-rehearse: links to what it
// built and to the sources), and every program it builds is one directory
// below the tree's top, so the build tree's programs and an installed
// kest-rehearse find their parts one way, and no path of the machine that
// built them is compiled in.
#pragma once

#include <string>

namespace sandbox {

struct Parts {
    // The libraries and tools: <prefix>/lib/kest-rehearse, with the
    // libraries an appliance's programs preload in a directory per
    // architecture (x86_64/, aarch64/).
    std::string lib;
    std::string share;  // what is the same on every architecture: <prefix>/share/kest-rehearse
    // A build tree's parts only: the updater its tests run (the build's
    // own) and where it keeps the patches' root archives between
    // processes ("" when there is no such directory, as installed).
    std::string updater;
    std::string cache;
};

// Read once, from /proc/self/exe.
const Parts& parts();

}  // namespace sandbox
