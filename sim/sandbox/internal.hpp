// What the files of the appliance share among themselves, not part of its
// interface: failing with the system's reason, reading a whole file,
// running a host tool, and where the fake tools keep their log and
// controls.
#pragma once

#include <string>
#include <vector>

namespace sandbox::detail {

// Throws the failure `what` with errno's reason.
[[noreturn]] void fail(const std::string& what);
void check(int rc, const std::string& what);

// A whole file, read with one buffer the size of the file (images and the
// chip are megabytes, read many times per scenario); "" when it cannot be
// opened.
std::string slurp(const std::string& path);
// The rest of `fd`, which it closes.
std::string slurp(int fd);

// Runs a host tool directly (no shell: one process, not two), its output
// (standard error too) into `out` when given, else captured for the error.
void run_tool(const std::vector<std::string>& argv, const std::string& out = {});

inline constexpr const char* kToolLog = "/var/log/fake-tools.log";
inline constexpr const char* kToolControl = "/fake";

}  // namespace sandbox::detail
