#include "cases/reruns.hpp"

#include <algorithm>
#include <cstdint>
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

bool gets_failing_rerun(const Point& p)
{
    uint32_t h = 2166136261U;
    for (unsigned char ch : p.label()) {
        h = (h ^ ch) * 16777619U;
    }
    return (h >> 7 & 1) == 0;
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
