#include "cases/reruns.hpp"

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

std::vector<CutCase> cut_cases(const std::vector<Point>& points, bool failingEach)
{
    std::vector<CutCase> out;
    for (size_t i = 0; i < points.size(); ++i) {
        out.push_back({points[i], false});
        if (failingEach || i % 2 == 0) {
            out.push_back({points[i], true});
        }
    }
    return out;
}

}  // namespace sandbox::sweep
