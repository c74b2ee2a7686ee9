// The processes below one process, from a procfs: the one walk of the
// process tree that the end of a run at a power cut (in a preloaded
// library), the judge (what a run left running) and the rehearsal (what
// its cases left) share. Raw reads only: the walk may run inside a program
// whose descriptors and C library calls a simulation stands in for.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/raw.hpp"

#pragma GCC visibility push(hidden)

namespace kestsim {

struct Process {
    pid_t pid = 0;
    pid_t parent = 0;
    char state = 0;
    std::string name;  // its command name
};

// The stat line of `pid` under `procfs` read into `p`; false when the
// process is gone (or its line cannot be read).
inline bool process_of(const char* procfs, pid_t pid, Process& p)
{
    char path[128];
    std::snprintf(path, sizeof path, "%s/%d/stat", procfs, static_cast<int>(pid));
    char line[1024];
    if (raw::read_small(path, line, sizeof line) == 0) {
        return false;
    }
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    int ppid = -1;
    if (open == nullptr || close == nullptr || close < open ||
        std::sscanf(close + 1, " %c %d", &p.state, &ppid) != 2) {
        return false;
    }
    p.pid = pid;
    p.parent = static_cast<pid_t>(ppid);
    p.name.assign(open + 1, static_cast<size_t>(close - open - 1));
    return true;
}

// The numbers of the directories of `dir` that name processes or threads.
inline std::vector<pid_t> numbered(const std::string& dir)
{
    std::vector<pid_t> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
                out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
            }
        }
        ::closedir(d);
    }
    return out;
}

// The children of `pid`: from each of its threads' list where the kernel
// keeps one, else by the parent every process names.
inline std::vector<pid_t> children_of(const char* procfs, pid_t pid)
{
    std::string self = std::string(procfs) + "/self/task/" + std::to_string(::getpid()) + "/children";
    std::vector<pid_t> out;
    if (::access(self.c_str(), F_OK) != 0) {
        for (pid_t p : numbered(procfs)) {
            Process proc;
            if (process_of(procfs, p, proc) && proc.parent == pid) {
                out.push_back(p);
            }
        }
        return out;
    }
    std::string task = std::string(procfs) + "/" + std::to_string(pid) + "/task";
    for (pid_t thread : numbered(task)) {
        std::string list = raw::read_file((task + "/" + std::to_string(thread) + "/children").c_str());
        for (const char* at = list.c_str(); *at != '\0';) {
            char* end = nullptr;
            long child = std::strtol(at, &end, 10);
            if (end == at) {
                break;
            }
            out.push_back(static_cast<pid_t>(child));
            at = end;
        }
    }
    return out;
}

// Every process below `root`, parents before their children, each with
// its parent, state and name as it was read (those gone meanwhile left
// out).
inline std::vector<Process> processes_below(pid_t root, const char* procfs = "/proc")
{
    std::vector<Process> out;
    std::vector<pid_t> parents = {root};
    for (size_t i = 0; i < parents.size(); ++i) {
        for (pid_t child : children_of(procfs, parents[i])) {
            Process p;
            if (process_of(procfs, child, p)) {
                out.push_back(p);
                parents.push_back(child);
            }
        }
    }
    return out;
}

}  // namespace kestsim

#pragma GCC visibility pop
