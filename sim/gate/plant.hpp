// The planted faults of kest-rehearse's self-test (--plant): each a fault
// of an updater that a release gate must stop, planted into every upgrade
// run of a rehearsal by the preloaded shim of sim/plant/. A rehearsal with
// one planted must report its clean run FAILED with a reason that names
// what was planted (for a fault on a failure path, the run its self-test
// expects refused; for one that shows in a double power cut only, those
// cases).
#pragma once

#include <string>
#include <vector>

namespace rehearse {

struct PlantedFault {
    const char* id;     // what --plant takes
    const char* what;   // the fault, in words
    const char* named;  // a part of the reason of the FAILED clean run
    bool emmc;          // plants on an eMMC appliance only
    bool otherVolume = false;  // plants on an appliance with a second volume only
    bool cluster = false;      // plants on a cluster node only (in its -k post)
    // Plants on an appliance with an earlier recover patch (recover-patch
    // from=) only, in a run that fails: its self-test refuses the patch.
    bool recoverPatch = false;
    // Shows only in a double power cut (--power-cuts): the clean run and
    // the single cuts pass.
    bool secondCut = false;
};

const std::vector<PlantedFault>& planted_faults();
// The fault of `id`, or null.
const PlantedFault* planted_fault(const std::string& id);

}  // namespace rehearse
