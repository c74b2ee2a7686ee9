// When in a recorded run a change or a flash request came: the machine's
// monotonic clock and the progress record the front end could read then.
// The power-cut library's log and the flash simulation's calls log each
// carry it on every line of a recorded run, "\t<ns>\t<record>" at the end,
// so that the two logs, written by two libraries that never read each
// other's files, can be laid out as one timeline in the order things
// happened, each in the phase its progress record names.
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/raw.hpp"
#include "format/state.hpp"

#pragma GCC visibility push(hidden)

namespace kestsim {

struct Stamp {
    long long ns = -1;   // -1: the line carries none
    std::string record;  // "P:60:", "" before the first
};

// The stamp of now, as it ends a line.
inline std::string stamp_now()
{
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    char record[24];
    raw::read_small(state::kProgress, record, sizeof record);
    std::string r = record;
    // The record is "<letter>:<value>:" padded with blanks.
    size_t end = r.find(' ');
    r = r.substr(0, end);
    for (char& c : r) {
        if (c == '\t' || c == '\n') {
            c = ' ';
        }
    }
    // Appended piece by piece: GCC 12 at -O3 takes a chain of joined
    // temporaries for an overlapping copy.
    std::string out = "\t";
    out += std::to_string(static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    out += '\t';
    out += r;
    return out;
}

// Takes the stamp off the end of `line` (the line without its newline,
// with `tabs` tabs of its own before the stamp), when it has one; the line
// as it was otherwise.
inline Stamp take_stamp(std::string& line, size_t tabs)
{
    Stamp s;
    std::vector<size_t> at;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\t') {
            at.push_back(i);
        }
    }
    if (at.size() != tabs + 2) {
        return s;
    }
    std::string_view ns(line.data() + at[tabs] + 1, at[tabs + 1] - at[tabs] - 1);
    long long v = 0;
    for (char c : ns) {
        if (c < '0' || c > '9') {
            return s;
        }
        v = v * 10 + (c - '0');
    }
    if (ns.empty()) {
        return s;
    }
    s.ns = v;
    s.record = line.substr(at[tabs + 1] + 1);
    line.resize(at[tabs]);
    return s;
}

}  // namespace kestsim

#pragma GCC visibility pop
