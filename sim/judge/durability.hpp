// The durability rule: what a later boot or run trusts was made durable
// before anything relies on it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "judge/subject.hpp"

namespace sandbox::sweep {

// The durability rule over a recorded log: every rename onto a name below
// one of `trusted` follows an fsync of the file (or directory) renamed,
// made after its last writing open, and its directory is synced before the
// next change that relies on it (a change of a trusted name elsewhere). One
// line per rename that breaks it, naming the file and the missing fsync.
std::vector<std::string> durability(const std::string& cutLog, const std::vector<std::string>& trusted,
                                    size_t* checked = nullptr);
// The names a subject's runs must make durable (Subject::trusted or its default).
std::vector<std::string> trusted_names(const Subject& subject);

}  // namespace sandbox::sweep
