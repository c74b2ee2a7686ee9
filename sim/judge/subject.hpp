// The appliance and patch a judge looks at, and the runs the upgrade front
// end makes around the upgrade run: what the cases of the sweep and of the
// rehearsal are made of.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sandbox/sandbox.hpp"

namespace sandbox::sweep {

// A run of the updater the upgrade front end makes around the upgrade run
// (the full-volume check, the hooks).
struct Step {
    std::string label;              // "-p", "-k pre"...
    std::vector<std::string> args;  // after the updater's path
    // "" when the front end goes on after this result; else why it stops.
    std::function<std::string(Sandbox&, const Result&)> check;
};

// The appliance and patch.
struct Subject {
    std::string name;
    // Makes the appliance with the patch in a fresh sandbox (powerCuts()
    // already called); returns the updater's path.
    std::function<std::string(Sandbox&)> build;
    std::vector<std::string> args;  // after the updater's path
    std::string patchDir = "/volume1/upd@te";
    std::string volume = "/volume1";
    std::string systemDevice = "/dev/md0";
    std::string emmcDevice;  // "" without an eMMC boot partition
    std::chrono::milliseconds timeout{120000};
    // What the front end runs before the upgrade (in every case, judged in
    // the clean run) and after it, once the appliance rebooted into the
    // new system (the clean run only).
    std::vector<Step> before;
    std::vector<Step> after;
    // Non-zero exit statuses of a run that did complete the update that
    // pass (see Verdict::CompletedWithExit).
    std::set<int> allowedExits;
    // The names a later boot or run trusts, for the durability rule; empty:
    // the patch, the volume, the system partition and the boot partition.
    std::vector<std::string> trusted;
};

}  // namespace sandbox::sweep
