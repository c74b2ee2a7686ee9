// What it takes to run a patch's updater on this machine: natively, or an
// aarch64 one under qemu user-mode emulation with that architecture's
// simulation libraries, planted faults and tools.
#pragma once

#include <string>

#include "sandbox/sandbox.hpp"

namespace rehearse {

struct Target {
    std::string machine;  // what the updater is built for
    bool emulated = false;
    sandbox::SimLibraries libraries;
    std::string plant;  // the planted faults' library of that architecture
    std::string tools;
};

// What it takes to run `updater` here, into `t`. "" when all is there;
// else what is missing and how to get it.
std::string target_of(const std::string& updater, Target& t);

}  // namespace rehearse
