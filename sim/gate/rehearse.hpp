// kest-rehearse: runs a patch directory's own updater on a simulated
// appliance as the upgrade front end runs it, clean, with each flash
// request failing in turn, and cut at each file-system change and flash
// request, and reports what each case left.
#pragma once

#include <string>

#include "report/options.hpp"

namespace sandbox {
class Sandbox;
}

namespace rehearse {

// Exit status 0 when every case passed, 1 when one did not, 2 for bad input
// (the reason is on stderr), 130 when a signal (SIGINT, SIGTERM) stopped it.
int rehearse(const Options& options);

// Builds in `sb` the appliance of `options` (its description, with the
// patch on it) as every case of a rehearsal builds it, and returns the
// updater's path there: the plain run a rehearsal is measured against.
// Throws when the input is bad.
std::string build_appliance(sandbox::Sandbox& sb, const Options& options);

}  // namespace rehearse
