// Shared by the fuzz targets: a private scratch directory, silenced logs,
// and a cap on input size.
#pragma once

#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz {

inline constexpr size_t kMaxInput = 64 * 1024;

// A plain buffer, so that the clean-up at exit does not depend on the
// order in which static objects are destroyed.
inline char gScratchDir[] = "/tmp/kest-fuzz.XXXXXX";

inline const std::string& scratch()
{
    static const std::string dir = [] {
        ::setlogmask(LOG_UPTO(LOG_EMERG));
        if (::mkdtemp(gScratchDir) == nullptr) {
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(gScratchDir, ec);
        });
        return std::string(gScratchDir);
    }();
    return dir;
}

inline std::string put(std::string_view name, std::string_view data)
{
    std::string path = scratch() + "/" + std::string(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

}  // namespace fuzz
