// Trees and snapshots compared: what differs, in words the reasons use,
// and whether an appliance is as it was.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "judge/finding.hpp"
#include "judge/snapshot.hpp"

namespace sandbox::sweep {

// The differences between two trees, one line each ("+ name", "- name",
// "~ name"), leaving out names for which `skip` says so; `same` compares
// the digests of a name (by default: equal).
std::vector<std::string> tree_diff(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& have,
                                   const std::function<bool(const std::string&)>& skip = {},
                                   const std::function<bool(const std::string& name, const std::string& want,
                                                            const std::string& have)>& same = {});

// tree_diff's lines with what changed of each entry still there: "~ name
// (content)", or its mode, owner and extended attributes against what they
// were, "~ name (mode 0755, owner 0:0, extended attributes
// security.capability, was mode 0755, owner 0:0)".
std::vector<std::string> described_diff(
    const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& have,
    const std::function<bool(const std::string&)>& skip = {},
    const std::function<bool(const std::string& name, const std::string& want, const std::string& have)>& same = {});

// Whether the appliance is `want` again: what differs, if anything. A
// checksum file is compared by name only when `sampled` (its sample
// offsets differ from run to run).
Finding same_as(const Snapshot& want, const Snapshot& have, bool sampled);

// "a, b and c differ", "a differs".
std::string differ(const std::vector<std::string>& what);
// "mtd1 (zImage)".
std::string part_label(const Snapshot& snap, size_t n);
// The last component of a relative path.
std::string base_name(const std::string& rel);

}  // namespace sandbox::sweep
