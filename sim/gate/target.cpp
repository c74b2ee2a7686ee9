#include "gate/target.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifndef KEST_AARCH64_BUILD
#error "KEST_AARCH64_BUILD must name the aarch64 build directory"
#endif

namespace fs = std::filesystem;

namespace rehearse {

std::string target_of(const std::string& updater, Target& t)
{
    struct utsname u {};
    ::uname(&u);
    t.machine = sandbox::machine_of(updater);
    if (t.machine.empty() || t.machine == u.machine) {
        return {};
    }
    if (t.machine != "aarch64") {
        return updater + " is a program for " + t.machine + ", which cannot run here (" + u.machine + ")";
    }
    t.emulated = true;
    const char* env = std::getenv("KEST_AARCH64_BUILD");
    std::string dir = env != nullptr && *env != '\0' ? env : KEST_AARCH64_BUILD;
    t.libraries = {"aarch64", dir + "/sim/libkestmtdsim.so", dir + "/sim/libkestcut.so"};
    t.plant = dir + "/sim/libkestplant.so";
    t.tools = dir + "/target-tools";
    const std::string how = "build them with scripts/aarch64.sh --build-only (or name another aarch64 build "
                            "directory in KEST_AARCH64_BUILD)";
    for (const std::string& need : {t.libraries.mtdsim, t.libraries.cut, t.tools + "/dd"}) {
        if (!fs::exists(need)) {
            return updater + " is an aarch64 program: running it needs the aarch64 builds of the flash "
                             "simulation, the power-cut library and dd, and " + need + " is missing; " + how;
        }
    }
    std::ifstream binfmt("/proc/sys/fs/binfmt_misc/qemu-aarch64");
    std::string state;
    if (!(binfmt >> state) || state != "enabled") {
        return updater + " is an aarch64 program: running it needs qemu user-mode emulation registered "
                         "for aarch64 (binfmt_misc qemu-aarch64, with the F flag); register it with "
                         "scripts/aarch64.sh --build-only";
    }
    return {};
}

}  // namespace rehearse
