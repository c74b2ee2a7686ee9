#include "sandbox/parts.hpp"

#include <filesystem>
#include <system_error>

#ifndef KEST_PARTS_LIB
#error "KEST_PARTS_LIB must name the parts' library directory relative to the prefix"
#endif
#ifndef KEST_PARTS_SHARE
#error "KEST_PARTS_SHARE must name the parts' data directory relative to the prefix"
#endif

namespace fs = std::filesystem;

namespace sandbox {

const Parts& parts()
{
    static const Parts found = [] {
        // The program's own file, links resolved: a link to an installed
        // kest-rehearse (/usr/local/bin/kest-rehearse -> /opt/...) finds the
        // parts of the install it points into. Under qemu's user-mode
        // emulation this is the emulated program, as it should be.
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        fs::path prefix = ec ? fs::current_path(ec) : self.parent_path().parent_path();
        Parts p;
        p.lib = (prefix / KEST_PARTS_LIB).string();
        p.share = (prefix / KEST_PARTS_SHARE).string();
        p.updater = p.lib + "/updater";
        if (fs::is_directory(p.lib + "/sandbox-cache", ec)) {
            p.cache = p.lib + "/sandbox-cache";
        }
        return p;
    }();
    return found;
}

}  // namespace sandbox
