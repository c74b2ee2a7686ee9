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

inline const std::string& scratch()
{
    static const std::string dir = [] {
        ::setlogmask(LOG_UPTO(LOG_EMERG));
        std::string tmpl = "/tmp/kest-fuzz.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(scratch()); });
        return tmpl;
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
