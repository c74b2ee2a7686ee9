#include "gate/target.hpp"

#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sandbox/parts.hpp"

namespace fs = std::filesystem;

namespace rehearse {

std::string target_of(const std::string& updater, Target& t)
{
    // Found beside the program (sandbox/parts.hpp): an install whose parts
    // were left out or moved apart says so here, not as a failed mount.
    const sandbox::SimLibraries native = sandbox::native_libraries();
    for (const std::string& need : {native.mtdsim, native.cut, sandbox::parts().lib + "/kest-cksum"}) {
        if (!fs::is_regular_file(need)) {
            return "kest-rehearse's own part " + need + " is missing: the tool finds its parts in "
                   "../lib/kest-rehearse and ../share/kest-rehearse from the directory it is installed in";
        }
    }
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
    // An aarch64 build tree named in KEST_AARCH64_BUILD, else the aarch64
    // parts beside this program's own: installed from an aarch64 tree
    // (its component rehearse-aarch64), or, in a build tree, links to the
    // aarch64 tree beside it (build-aarch64).
    const char* env = std::getenv("KEST_AARCH64_BUILD");
    std::string how;
    if (env != nullptr && *env != '\0') {
        std::string dir = env;
        t.libraries = {"aarch64", dir + "/sim/libkestmtdsim.so", dir + "/sim/libkestcut.so"};
        t.plant = dir + "/sim/libkestplant.so";
        t.tools = dir + "/target-tools";
        how = "build them with scripts/aarch64.sh --build-only " + dir;
    } else {
        std::string dir = sandbox::parts().lib + "/aarch64";
        t.libraries = {"aarch64", dir + "/libkestmtdsim.so", dir + "/libkestcut.so"};
        t.plant = dir + "/libkestplant.so";
        t.tools = dir + "/tools";
        how = "build them with scripts/aarch64.sh --build-only and install them with cmake --install build-aarch64 "
              "--component rehearse-aarch64 (or name an aarch64 build directory in KEST_AARCH64_BUILD)";
    }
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
                         "for aarch64 (binfmt_misc qemu-aarch64, with the F flag): Debian's qemu-user-static "
                         "registers it so, and so does scripts/aarch64.sh --build-only";
    }
    return {};
}

}  // namespace rehearse
