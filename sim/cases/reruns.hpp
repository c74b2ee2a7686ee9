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
#include "judge/subject.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox::sweep {

struct Reference;  // cases/runs.hpp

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
    // The rerun given another upgrade volume: it runs as `elsewhere` (its
    // arguments name that volume) and is judged against `elsewhereRef`, a
    // clean run of it. It must find the cut run's record all the same and
    // put it back before it updates on its own volume. After a cut once the
    // update had finished, the rerun is given the cut run's volume: given
    // another, it would make a second update there from a patch whose
    // payload the first had moved out.
    const Subject* elsewhere = nullptr;
    const Reference* elsewhereRef = nullptr;

    static Rerun clean() { return {}; }
    static Rerun failing(std::function<void(Sandbox&)> fail)
    {
        Rerun r;
        r.then = Then::FailingThenClean;
        r.fail = std::move(fail);
        return r;
    }
    static Rerun as_it_comes()
    {
        Rerun r;
        r.then = Then::AsItComes;
        return r;
    }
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
// partition; with Full every one of them.
std::vector<Point> second_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage);

// The cases of a power-cut sweep: every point followed by a clean rerun,
// and every one gets_failing_rerun picks (each, with `failingEach`) also by
// a failing rerun then a clean run; in the order of what they cut
// (operation, path, index), the same list for the same patch.
std::vector<CutCase> cut_cases(const std::vector<Point>& points, bool failingEach);

}  // namespace sandbox::sweep
