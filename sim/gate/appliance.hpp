// The described appliance with the patch on it, as every case of a
// rehearsal builds it: the description read, the patch's copy made fit
// for it (another updater's line, the installed rd.gz's), and the front
// end's steps on a cluster node.
#pragma once

#include <string>
#include <vector>

#include "gate/description.hpp"
#include "gate/rehearse.hpp"
#include "gate/target.hpp"
#include "judge/subject.hpp"

namespace rehearse {

namespace sw = sandbox::sweep;

// Everything the rehearsal needs to build an appliance with the patch.
struct Setup {
    Options options;
    ApplianceSpec spec;
    Target target;
    bool writeRdLine = false;  // each case gives its copy of the patch the installed rd.gz's line
    // The checksum line of a real rd.gz of the description (from=FILE) that
    // the patch lacks: such a patch cannot install, and the line is what to add.
    std::string missingRdLine;
    std::vector<std::string> notes;
};

// The description read when none is named: the MTD-only example among
// the tool's parts.
std::string default_appliance();
// Builds the described appliance in `sb` and puts the patch on it; returns
// the updater's path there. Throws when the description cannot be built.
std::string build(sandbox::Sandbox& sb, const Setup& setup);
// The subject the judge and the cases take: the appliance, the patch and
// the front end's steps.
sw::Subject subject_of(const Setup& setup);
// What the described appliance cannot take of this patch: "" when nothing.
std::string does_not_fit(const Setup& setup);
// Notes what the rehearsal does to the patch's copy for the rd.gz an eMMC
// boot partition keeps, or the line the patch lacks.
void eMMC_rd_line(Setup& setup);

}  // namespace rehearse
