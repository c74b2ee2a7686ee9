// The architectures whose programs run in a sandbox: this build's own,
// the build whose updater it runs (KEST_APPLIANCE_BUILD), and the
// simulation libraries each program loads for its own.
#include "sandbox/sandbox.hpp"

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "sandbox/internal.hpp"
#include "sandbox/parts.hpp"

namespace fs = std::filesystem;

namespace sandbox {

using namespace detail;

SimLibraries native_libraries()
{
#if defined(__x86_64__)
    const char* platform = "x86_64";
#elif defined(__aarch64__)
    const char* platform = "aarch64";
#else
#error "no simulation libraries for this architecture"
#endif
    const std::string dir = parts().lib + "/" + platform;
    return {platform, dir + "/libkestmtdsim.so", dir + "/libkestcut.so"};
}

std::string machine_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char head[20] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() < 20 || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        return {};
    }
    unsigned machine = head[18] | (head[19] << 8);
    if (machine == EM_X86_64) {
        return "x86_64";
    }
    if (machine == EM_AARCH64) {
        return "aarch64";
    }
    return "machine " + std::to_string(machine);
}

const ApplianceBuild& appliance_build()
{
    static const ApplianceBuild build = [] {
        const char* dir = std::getenv("KEST_APPLIANCE_BUILD");
        if (dir == nullptr || *dir == '\0') {
            return ApplianceBuild{parts().updater, std::nullopt, ""};
        }
        std::string d(dir);
        ApplianceBuild b{d + "/updater/updater", std::nullopt, ""};
        std::string platform = machine_of(b.updater);
        if (platform.empty()) {
            throw std::runtime_error("KEST_APPLIANCE_BUILD=" + d + ": " + b.updater + " is no program");
        }
        if (platform != "x86_64" && platform != "aarch64") {
            throw std::runtime_error(b.updater + ": " + platform + ", which the sandbox has no simulation for");
        }
        if (platform != native_libraries().platform) {
            b.foreign = SimLibraries{platform, d + "/sim/libkestmtdsim.so", d + "/sim/libkestcut.so"};
            for (const std::string& need : {b.foreign->mtdsim, b.foreign->cut}) {
                if (!fs::exists(need)) {
                    throw std::runtime_error("KEST_APPLIANCE_BUILD=" + d + ": " + need + " is missing");
                }
            }
        } else if (fs::exists(d + "/sim/kest-rehearse")) {
            b.rehearse = d + "/sim/kest-rehearse";
        }
        return b;
    }();
    return build;
}

void Sandbox::foreign(const SimLibraries& libraries, const std::string& targetTools)
{
    libraries_.push_back(libraries);
    installTargetTools(targetTools);
    // What is already installed for the other architectures, this one gets too.
    if (flash_) {
        installLibrary("libmtdsim.so", &SimLibraries::mtdsim);
    }
    if (exists("/etc/ld.so.preload")) {
        installLibrary("libkestcut.so", &SimLibraries::cut);
    }
}

void Sandbox::installLibrary(const std::string& name, std::string SimLibraries::*which)
{
    for (const SimLibraries& l : libraries_) {
        installTool("/usr/lib/kest-sim/" + l.platform + "/" + name, l.*which);
    }
}

}  // namespace sandbox
