// The flash simulation's log of the requests it received (/sim/calls.log),
// one line each:
//   info N | erase N START LENGTH | lock N | unlock N | geometry N OFFSET SIZE
//   | fis NAME | buffer reserve | buffer release | killed (a cut)
// and, while /sim/calls.writes holds 1 (a recorded run), "write N" per
// write and "ddread N" per read by dd, every line then ending with its
// stamp (format/stamp.hpp). The flash simulation writes it; the choice of cuts and
// faults, the judge and the boot scenarios read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "format/stamp.hpp"

#pragma GCC visibility push(hidden)

namespace kestsim {

// One line: the request and its words; `stamp` (stamp_now()) in a
// recorded run.
inline std::string call_line(std::string_view request, const std::vector<std::string>& words = {},
                             const std::string& stamp = {})
{
    std::string line(request);
    for (const std::string& w : words) {
        line += " " + w;
    }
    return line + stamp + "\n";
}

// A request as its faults name it: "erase"..., "reserve" or "release" for
// the buffer call, and the device they count on ("*": any, for the
// requests that all go to one device or to none).
struct FlashRequest {
    std::string op;
    std::string device;
    std::string line;  // as logged, without its stamp
    Stamp when;
};

// The requests of a log, in order; cuts ("killed") left out.
inline std::vector<FlashRequest> flash_requests(const std::string& log)
{
    std::vector<FlashRequest> out;
    for (std::string line : lines_of(log)) {
        Stamp when = take_stamp(line, 0);
        std::vector<std::string> f = split(line, ' ');
        if (f.size() < 2) {
            continue;
        }
        if (f[0] == "fis") {
            out.push_back({"fis", "*", line, when});
        } else if (f[0] == "buffer") {
            out.push_back({f[1], "*", line, when});
        } else if (f[0] != "killed") {
            out.push_back({f[0], f[1], line, when});
        }
    }
    return out;
}

}  // namespace kestsim

#pragma GCC visibility pop
