// Shared by the fuzz targets: a private scratch directory, silenced logs,
// a cap on input size, and the machine's own system paths kept out of
// reach.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fuzz {

inline constexpr size_t kMaxInput = 64 * 1024;

// The code under test writes the appliance's fixed paths (the update log in
// /var/log, the run's files in /run), which on this machine are its own.
// In a private mount namespace fresh file systems cover them, before any
// input runs; the scratch directory lives there too. Where that cannot be
// had (not root), such writes are refused anyway. /tmp stays the machine's:
// libFuzzer keeps its corpus and merge files there.
inline bool cover_system_paths()
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    for (const char* dir : {"/var/log", "/run"}) {
        if (::mount("kest-fuzz", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0) {
            std::abort();  // half covered would be worse than not at all
        }
    }
    return true;
}
inline const bool gCovered = cover_system_paths();

// A plain buffer, so that the clean-up at exit does not depend on the
// order in which static objects are destroyed.
inline char gScratchDir[64] = {};

inline const std::string& scratch()
{
    static const std::string dir = [] {
        ::setlogmask(LOG_UPTO(LOG_EMERG));
        const char* base = gCovered ? "/run" : std::getenv("TMPDIR");
        std::snprintf(gScratchDir, sizeof gScratchDir, "%s/kest-fuzz.XXXXXX",
                      base != nullptr && std::strlen(base) < 40 ? base : "/tmp");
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
