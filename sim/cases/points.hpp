// The places of a recorded run to cut or to fail: its changes and flash
// requests, by kind, the first and the last of each and a few between, or
// every single one.
#pragma once

#include <string>
#include <vector>

namespace sandbox::sweep {

// One place in a run: the nth of a kind of change (op and key, see
// sim/cut/power_cut.cpp), or of a flash request (the simulation's fault
// name, "kill-write"... or "write"..., and the device number, "*" for any).
struct Point {
    bool flash = false;
    std::string op;
    std::string where;
    long nth = 1;
    long of = 1;  // how many of them the recorded run made
    [[nodiscard]] std::string label() const;
};

enum class Coverage {
    Distinct,  // every kind at least once: its first and its last, a few between when many
    Full,      // every single one
};

// The places to cut a recorded run, from its power-cut log and its flash
// requests.
std::vector<Point> kill_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage);
// The flash requests of a recorded run, each to fail in turn.
std::vector<Point> fault_points(const std::string& flashCalls, Coverage coverage);

// One change or flash request of a recorded run, where it came: its place
// as a cut names it (a flash request's op as "kill-<op>", so that a cut and
// a failing request of it name the same place), the progress record then,
// and for a flash request its place among the run's requests.
struct Place {
    Point point;
    long long ns = -1;
    std::string record;
    long request = -1;
};
// Every change and flash request of a recorded run in the order they came,
// by their stamps (format/stamp.hpp).
std::vector<Place> timeline(const std::string& cutLog, const std::string& flashCalls);

}  // namespace sandbox::sweep
