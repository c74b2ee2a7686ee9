#include "cases/reruns.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>

#include "format/calls_log.hpp"

namespace sandbox::sweep {

std::function<void(Sandbox&)> flash_failure(const std::string& op, const std::string& device)
{
    return [op, device](Sandbox& sb) { sb.flashFault(op, device, "1-3"); };
}

std::string last_written(const std::string& flashCalls)
{
    std::string device;
    for (const kestsim::FlashRequest& r : kestsim::flash_requests(flashCalls)) {
        if (r.op == "write" && r.device != "*") {
            device = r.device;
        }
    }
    return device;
}

namespace {

// A hash of the cut's own name (its temporary names' random parts already
// masked): the same cuts are picked for the same patch, whatever order the
// clean run took.
uint32_t name_hash(const std::string& label)
{
    uint32_t h = 2166136261U;
    for (unsigned char ch : label) {
        h = (h ^ ch) * 16777619U;
    }
    return h;
}

// The flash requests a cut inside the flash update comes just before.
bool changes_the_flash(const Point& p)
{
    return p.flash && (p.op == "kill-erase" || p.op == "kill-write" || p.op == "kill-fis" || p.op == "kill-geometry");
}

}  // namespace

bool gets_failing_rerun(const Point& p)
{
    return (name_hash(p.label()) >> 7 & 1) == 0;
}

bool gets_failing_rerun(const Point& first, const Point& second)
{
    return gets_failing_rerun(Point{second.flash, second.op, first.label() + " then " + second.where, second.nth,
                                    second.of});
}

std::vector<Point> second_cut_sample(const std::vector<Point>& points)
{
    std::vector<std::pair<uint32_t, Point>> ranked;
    for (const Point& p : points) {
        if (changes_the_flash(p)) {
            ranked.emplace_back(name_hash("second cut " + p.label()), p);
        }
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.op, a.second.where, a.second.nth) <
               std::tie(b.first, b.second.op, b.second.where, b.second.nth);
    });
    std::vector<Point> out;
    for (size_t i = 0; i < ranked.size() && i < kSecondCuts; ++i) {
        out.push_back(ranked[i].second);
    }
    return out;
}

std::vector<Point> second_points(const std::string& cutLog, const std::string& flashCalls, Coverage coverage)
{
    std::vector<Point> all = kill_points(cutLog, flashCalls, Coverage::Full);
    if (coverage == Coverage::Full) {
        // Every request of the rerun's that changes the flash: where a
        // second power failure can leave the medium between two images.
        std::vector<Point> out;
        for (const Point& p : all) {
            if (changes_the_flash(p)) {
                out.push_back(p);
            }
        }
        return out;
    }
    // The rerun's own window: where it resumes the flash, the first and
    // the last request that changes each partition.
    std::map<std::string, std::pair<long, long>> seen;  // device: first and last place in the run
    std::vector<kestsim::FlashRequest> requests = kestsim::flash_requests(flashCalls);
    std::map<std::pair<std::string, std::string>, long> nth;
    std::vector<Point> order;
    for (const kestsim::FlashRequest& r : requests) {
        Point p{true, "kill-" + r.op, r.device, ++nth[{r.op, r.device}], 0};
        if (!changes_the_flash(p)) {
            continue;
        }
        auto [it, fresh] = seen.emplace(r.device, std::pair<long, long>{static_cast<long>(order.size()), 0});
        it->second.second = static_cast<long>(order.size());
        order.push_back(p);
    }
    std::set<long> picked;
    for (const auto& [device, places] : seen) {
        picked.insert({places.first, places.second});
    }
    std::vector<Point> out;
    for (long at : picked) {
        Point p = order[static_cast<size_t>(at)];
        p.of = nth[{p.op.substr(5), p.where}];
        out.push_back(p);
    }
    return out;
}

std::vector<CutCase> cut_cases(const std::vector<Point>& points, bool failingEach)
{
    std::vector<CutCase> out;
    for (const Point& p : points) {
        out.push_back({p, false});
        if (failingEach || gets_failing_rerun(p)) {
            out.push_back({p, true});
        }
    }
    auto key = [](const CutCase& c) {
        return std::tie(c.point.flash, c.point.op, c.point.where, c.point.nth, c.failing);
    };
    std::stable_sort(out.begin(), out.end(), [&key](const CutCase& a, const CutCase& b) { return key(a) < key(b); });
    return out;
}

}  // namespace sandbox::sweep
