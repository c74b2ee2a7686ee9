// The flash faults (/sim/faults): one line per fault, "op device nth": the
// nth call of `op` on MTD `device` ("*": any) fails, or, for the kill-
// and tear- ops, cuts the run. nth 0 is every call, "n+" the nth and every
// later one, "a-b" calls a to b. The sandbox writes it (Sandbox::flashFault),
// the flash simulation reads it; sim/flash/mtd_sim.cpp names the ops.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(hidden)

namespace kestsim {

struct Fault {
    std::string op;
    std::string device;  // a number, or "*"
    long first = 0;      // 0: every call
    long last = 0;

    // Whether the fault is set for `device`.
    [[nodiscard]] bool on(int number) const { return device == "*" || std::atoi(device.c_str()) == number; }
    // Whether the call counted `count` is one it fails.
    [[nodiscard]] bool hits(long count) const { return first == 0 || (count >= first && count <= last); }
};

inline std::string fault_line(const std::string& op, const std::string& device, const std::string& nth)
{
    return op + " " + device + " " + nth + "\n";
}

// The faults of the file; a line of fewer than three words is none.
inline std::vector<Fault> parse_faults(std::string_view text)
{
    std::vector<Fault> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        std::vector<std::string> words;
        for (size_t w = 0; w < line.size() && words.size() < 3;) {
            size_t from = line.find_first_not_of(" \t", w);
            if (from == std::string_view::npos) {
                break;
            }
            size_t to = line.find_first_of(" \t", from);
            words.emplace_back(line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
            w = to == std::string_view::npos ? line.size() : to;
        }
        if (words.size() < 3) {
            continue;
        }
        Fault f{words[0], words[1]};
        char* rest = nullptr;
        f.first = std::strtol(words[2].c_str(), &rest, 10);
        f.last = *rest == '+' ? LONG_MAX : *rest == '-' ? std::strtol(rest + 1, nullptr, 10) : f.first;
        out.push_back(std::move(f));
    }
    return out;
}

// Whether a fault is set for `op` at all (on any device).
inline bool names(const std::vector<Fault>& faults, std::string_view op)
{
    for (const Fault& f : faults) {
        if (f.op == op) {
            return true;
        }
    }
    return false;
}

}  // namespace kestsim

#pragma GCC visibility pop
