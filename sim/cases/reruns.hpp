// What comes after a cut: a clean rerun, which must finish the update, or
// a rerun made to fail, which must restore the appliance, then a clean run;
// and the one rule for which cuts get which.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cases/points.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox::sweep {

// What comes after the cut.
struct Rerun {
    enum class Then {
        Clean,             // the rerun must finish the update
        FailingThenClean,  // a rerun made to fail (`fail`) must restore; a clean run then finishes
        AsItComes,         // the rerun either finishes or, failing, restores
    };
    Then then = Then::Clean;
    // Makes the failing rerun fail (FailingThenClean).
    std::function<void(Sandbox&)> fail;
    // Between the cut (the power already back) and the first rerun, with
    // whether the cut came after the update had finished: a reboot...
    std::function<void(Sandbox&, bool finished)> between;

    static Rerun clean() { return {}; }
    static Rerun failing(std::function<void(Sandbox&)> fail) { return {Then::FailingThenClean, std::move(fail), {}}; }
    static Rerun as_it_comes() { return {Then::AsItComes, {}, {}}; }
};

// A failing rerun's fault: every attempt at the flash request `op` on
// `device` fails (the update tries three times).
std::function<void(Sandbox&)> flash_failure(const std::string& op, const std::string& device);
// The device a recorded run wrote last ("" when it wrote none): a rerun
// failing there has touched every other partition first.
std::string last_written(const std::string& flashCalls);

// A cut and what comes after it.
struct CutCase {
    Point point;
    bool failing = false;
};
// Whether a cut also gets a failing rerun when not every one does: about
// every other one, chosen by the cut's own name (its temporary names'
// random parts are already masked), never by the order the clean run
// happened to take, so that a run of the same patch picks the same ones.
bool gets_failing_rerun(const Point& p);
// The same for a second cut: by both cuts' names.
bool gets_failing_rerun(const Point& first, const Point& second);

// A double power failure: the power fails again while the appliance
// recovers. The cuts whose clean rerun is cut too: kSecondCuts of the cuts
// inside the flash update (where a rerun resumes the flash), chosen by
// each cut's own name, so that a run of the same patch picks the same.
inline constexpr size_t kSecondCuts = 3;
std::vector<Point> second_cut_sample(const std::vector<Point>& points);
// Where to cut that rerun, from its own recorded logs: with Distinct
// coverage the first and the last of its flash requests that change each
// partition; with Full every change it makes.
std::vector<Point> second_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage);

// The cases of a power-cut sweep: every point followed by a clean rerun,
// and every one gets_failing_rerun picks (each, with `failingEach`) also by
// a failing rerun then a clean run; in the order of what they cut
// (operation, path, index), the same list for the same patch.
std::vector<CutCase> cut_cases(const std::vector<Point>& points, bool failingEach);

}  // namespace sandbox::sweep
