// Running a case: the clean run recorded as the reference, a run cut at a
// point then run again, a run with a flash request failing; each in a
// fresh appliance, with the front end's steps around the upgrade run.
#pragma once

#include <string>
#include <vector>

#include "cases/points.hpp"
#include "cases/reruns.hpp"
#include "judge/snapshot.hpp"
#include "judge/subject.hpp"
#include "judge/verdict.hpp"

namespace sandbox::sweep {

// The clean run: the appliance before and after it, its logs, and the run
// judged against the patch itself (with the steps before and after it).
struct Reference {
    Snapshot before;
    Snapshot after;
    Outcome clean;
    std::string cutLog;
    std::string flashCalls;
    std::string updateLog;
    std::vector<std::string> progress;  // the records as the front end saw them
    std::vector<std::string> steps;     // "-p: exit 0"... of the steps run
};
Reference record(const Subject& subject);

// The appliance restarts into the staged system: what a power cut takes
// goes (every file system mounted since `mounts`, from mountPoints, and the
// run's volatile files), and the boot-time configuration update makes the
// installed VERSION the patch's. For Rerun::between, and before the steps
// after a clean run.
void reboot_into_patch(Sandbox& sb, const Subject& subject, const std::vector<std::string>& mounts);

// Cuts the run at `point` in a fresh appliance, then runs the patch again;
// with `keepRerunLogs` the outcome keeps the last rerun's recorded logs
// (the places a second cut may take).
Outcome cut(const Subject& subject, const Reference& ref, const Point& point, const Rerun& rerun,
            bool keepRerunLogs = false);
// A double power failure: the run cut at `first`, then its rerun cut at
// `second` (a place of that rerun's own), then what `rerun` says.
Outcome cut_twice(const Subject& subject, const Reference& ref, const Point& first, const Point& second,
                  const Rerun& rerun);
// Runs the patch with the flash request `point` failing, and the two
// after it of the same kind (the update tries three times).
Outcome fault(const Subject& subject, const Reference& ref, const Point& point);

}  // namespace sandbox::sweep
