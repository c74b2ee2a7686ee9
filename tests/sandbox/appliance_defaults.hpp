// What the sandbox tests of the default appliance share: where its patch is
// unpacked and the update keeps its record, the texts the front end is
// given, and a run's bounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

inline constexpr const char* kPatchDir = "/volume1/upd@te";
inline constexpr const char* kRecord = "/volume1/kestb@ckup";
// Where the record of an unfinished update is named for the next run.
inline constexpr const char* kPointer = "/.kest.record";
// The other local user who tries the appliance's shared places.
inline constexpr uid_t kNobody = 65534;
inline constexpr std::chrono::milliseconds kTimeout{20000};

// The reason file's text when the system volume cannot hold the patch.
inline constexpr const char* kSystemFull =
    "extramsg=\"System volume is insufficient to extract upgrade patch, please backup all files and restore to "
    "factory default.\"\n";

// A table's case names its parameterized test.
inline constexpr auto byName = [](const auto& info) { return std::string(info.param.name); };
