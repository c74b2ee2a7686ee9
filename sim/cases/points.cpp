#include "cases/points.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "format/calls_log.hpp"
#include "format/cut_log.hpp"

namespace sandbox::sweep {

namespace {

// The occurrences of one kind of change or request, in the order they came.
struct Kind {
    bool flash = false;
    std::string op;
    std::string where;
    long count = 0;
};

void add(std::vector<Kind>& kinds, bool flash, const std::string& op, const std::string& where)
{
    for (Kind& k : kinds) {
        if (k.flash == flash && k.op == op && k.where == where) {
            ++k.count;
            return;
        }
    }
    kinds.push_back({flash, op, where, 1});
}

std::vector<Point> expand(const std::vector<Kind>& kinds, Coverage coverage)
{
    std::vector<Point> out;
    for (const Kind& k : kinds) {
        std::set<long> nths;
        if (coverage == Coverage::Full) {
            for (long n = 1; n <= k.count; ++n) {
                nths.insert(n);
            }
        } else {
            nths = {1, k.count};
            // Many of a kind (progress records, flash writes): a few between.
            if (k.count > 10) {
                nths.insert({k.count / 4, k.count / 2, 3 * k.count / 4});
            }
        }
        for (long n : nths) {
            out.push_back({k.flash, k.op, k.where, n, k.count});
        }
    }
    return out;
}

}  // namespace

std::string Point::label() const
{
    return op + " " + where + " #" + std::to_string(nth) + "/" + std::to_string(of);
}

std::vector<Point> kill_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage)
{
    std::vector<Kind> kinds;
    for (const kestsim::Change& c : kestsim::parse_changes(cutLog)) {
        if (c.op != "killed") {
            add(kinds, false, c.op, c.key);
        }
    }
    // The requests a power cut comes just before: those that change the
    // flash, and the backup's reads.
    for (const kestsim::FlashRequest& r : kestsim::flash_requests(flashCalls)) {
        if (r.op == "erase" || r.op == "geometry" || r.op == "fis" || r.op == "write" || r.op == "ddread") {
            add(kinds, true, "kill-" + r.op, r.device);
        }
    }
    return expand(kinds, coverage);
}

std::vector<Point> fault_points(const std::string& flashCalls, Coverage coverage)
{
    std::vector<Kind> kinds;
    for (const kestsim::FlashRequest& r : kestsim::flash_requests(flashCalls)) {
        if (r.op != "ddread") {
            add(kinds, true, r.op, r.device);
        }
    }
    return expand(kinds, coverage);
}

std::vector<Place> timeline(const std::string& cutLog, const std::string& flashCalls)
{
    std::vector<Place> out;
    std::map<std::tuple<bool, std::string, std::string>, long> seen;
    for (const kestsim::Change& c : kestsim::parse_changes(cutLog)) {
        if (c.op != "killed" && c.op != "failed") {
            out.push_back({{false, c.op, c.key, ++seen[{false, c.op, c.key}], 0}, c.when.ns, c.when.record, -1});
        }
    }
    long request = 0;
    for (const kestsim::FlashRequest& r : kestsim::flash_requests(flashCalls)) {
        std::string op = "kill-" + r.op;
        out.push_back({{true, op, r.device, ++seen[{true, op, r.device}], 0}, r.when.ns, r.when.record, request++});
    }
    for (Place& p : out) {
        p.point.of = seen[{p.point.flash, p.point.op, p.point.where}];
    }
    // Logs without stamps keep the order of each log, changes first.
    if (std::all_of(out.begin(), out.end(), [](const Place& p) { return p.ns >= 0; })) {
        std::stable_sort(out.begin(), out.end(), [](const Place& a, const Place& b) { return a.ns < b.ns; });
    }
    return out;
}

}  // namespace sandbox::sweep
