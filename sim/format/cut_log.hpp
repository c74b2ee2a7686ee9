// The power-cut library's log (/sim/cut/log): one line per change, in the
// order the changes happened across all the run's processes (each line
// one write, appended):
//   "<pid>\t<op>\t<key>\t<path>\t<from>\n", and in a recorded run
//   "<pid>\t<op>\t<key>\t<path>\t<from>\t<ns>\t<record>\n" (format/stamp.hpp)
// op: open (creating or writing), mkdir, rename, link, unlink, rmdir,
// truncate, fsync, sync, mount, umount; and, in kill or fail mode, a
// "killed" or "failed" line at the chosen change. <key> is <path> with the
// random part of temporary names written "XXXXXX" (sim/cut/power_cut.cpp),
// <from> the source of a rename or link. The library writes it; the
// choice of cuts, the judge's durability rule and the tests read it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "format/stamp.hpp"

#pragma GCC visibility push(hidden)

namespace kestsim {

struct Change {
    std::string pid;
    std::string op;
    std::string key;
    std::string path;
    std::string from;
    Stamp when;
};

// A line of the log; `stamp` (stamp_now()) in a recorded run.
inline std::string change_line(pid_t pid, const std::string& op, const std::string& key, const std::string& path,
                               const std::string& from, const std::string& stamp = {})
{
    return std::to_string(pid) + "\t" + op + "\t" + key + "\t" + path + "\t" + from + stamp + "\n";
}

// The changes of a log; a line without its five fields is none.
inline std::vector<Change> parse_changes(const std::string& log)
{
    std::vector<Change> out;
    for (std::string line : lines_of(log)) {
        Stamp when = take_stamp(line, 4);
        std::vector<std::string> f = split(line, '\t');
        if (f.size() >= 5) {
            out.push_back({f[0], f[1], f[2], f[3], f[4], when});
        }
    }
    return out;
}

}  // namespace kestsim

#pragma GCC visibility pop
