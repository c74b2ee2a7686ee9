// Whether nobody but root can change a directory the run trusts names in:
// the patch directory, the upgrade volume and any volume that holds the
// record of an unfinished run.
#pragma once

#include <string>

// What may be said of the directory itself (its parents are always held to
// the same rule: root's, and replaceable by nobody else).
enum class UPDTTopRule {
    // Written by root alone: the patch directory, whose names the run reads.
    RootOnly,
    // Also writable by others with the sticky bit set: they may add names,
    // but never rename or remove root's. A volume's top directory.
    StickyAllowed,
};

// True when every directory from "/" down to `dir` is root's own, none of
// them can be renamed or replaced by anyone else, and `dir` follows `rule`.
// False with `why` (for a log line) otherwise, and when a directory of the
// chain cannot be looked at. Links are never followed: a link in the chain
// is not safe.
bool UPDTDirIsSafe(const char* dir, UPDTTopRule rule, std::string& why);

// The refusal's sentence for the volume `volume`, for the message file.
std::string UPDTUnsafeVolumeMessage(const char* volume);
