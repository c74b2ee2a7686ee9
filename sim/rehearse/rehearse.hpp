// kest-rehearse: runs a patch directory's own updater on a simulated
// appliance as the upgrade front end runs it, clean, with each flash
// request failing in turn, and cut at each file-system change and flash
// request, and reports what each case left.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace sandbox {
class Sandbox;
}

namespace rehearse {

enum class Cuts { None, Distinct, All };

struct Options {
    std::string patchDir;
    std::string appliance;  // the description; "" for the MTD-only example
    bool faults = false;
    Cuts powerCuts = Cuts::None;
    int jobs = 0;           // 0: one per core
    std::string json;       // where the JSON report goes; "" for none
    std::string junit;      // where the JUnit report goes; "" for none
    std::string updater;    // another updater to run on the patch's payload
    // A negative test: the clean run must be refused with this exit status.
    std::optional<int> expectRefused;
    // Exit statuses a run that completed the update may end with and pass.
    std::set<int> allowExits;
    std::string plant;      // a planted fault of the self-test (see plant/plant.hpp)
    int caseTimeout = 300;  // seconds a case (and each run in it) may take
    int budget = 0;         // seconds the whole rehearsal may take; 0: no bound
    int shard = 1;          // this rehearsal runs shard `shard` of `shards`
    int shards = 1;
    bool listCases = false;  // print the case list after the clean run, run none of it
};

// Exit status 0 when every case passed, 1 when one did not, 2 for bad input
// (the reason is on stderr), 130 when a signal (SIGINT, SIGTERM) stopped it.
int rehearse(const Options& options);

// The usage text.
const char* usage();

// Builds in `sb` the appliance of `options` (its description, with the
// patch on it) as every case of a rehearsal builds it, and returns the
// updater's path there: the plain run a rehearsal is measured against.
// Throws when the input is bad.
std::string build_appliance(sandbox::Sandbox& sb, const Options& options);

}  // namespace rehearse
