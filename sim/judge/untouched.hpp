// What no run of the updater may change, whatever its end: the volumes
// other than the upgrade volume, the system partition outside the recover
// patch's /.kest, the whole running root but for what the update itself
// writes there (untouched.cpp names it). (No process of the appliance may
// outlive the run either, sim/contain/processes.hpp, nor a mount it made:
// finding.hpp.) The judge takes these
// apart from what the update installs, so that widening them touches this
// one file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "judge/finding.hpp"
#include "judge/snapshot.hpp"

namespace sandbox::sweep {

// The trees of every volume of the appliance but the upgrade volume (and
// the patch directory, wherever it lies), as "/volume2/name".
std::map<std::string, std::string> other_volumes(Sandbox& sb, const Subject& s);
// The tree of the running root, as "/etc/name", its top as "/": all of it
// but what the update may write, what is compared elsewhere and what is
// not the appliance's.
std::map<std::string, std::string> running_root(Sandbox& sb, const Subject& s);

// Something a run changed that it must not: what failed (the report's
// failure id) and why, naming it.
using Trespass = Finding;
// What differs between `before` and `have` in what no run may change.
Trespass trespass(const Snapshot& before, const Snapshot& have);

// What a run that is no upgrade (a step of the front end: -p, -k pre, -a,
// -k post) changed of the appliance `before` it: it may change nothing but
// what every run may write on the running root.
Finding judge_step(const Snapshot& before, const Snapshot& have);

}  // namespace sandbox::sweep
