// The end of a run at a power cut: every process of the run the sandbox
// started dies at once, wherever it is. Each preloaded library that cuts a
// run calls it on its own; the run's pid is in /sim/victim.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/proc_tree.hpp"
#include "base/raw.hpp"

#pragma GCC visibility push(hidden)

namespace kestsim {

// The pid of the run the sandbox started, which the sandbox writes as the
// run begins.
inline constexpr const char* kVictim = "/sim/victim";

// Kills the victim and every process below it, children that left its
// process group or session included, then the caller.
[[noreturn]] inline void kill_run()
{
    char text[32];
    raw::read_small(kVictim, text, sizeof text);
    pid_t victim = static_cast<pid_t>(std::strtol(text, nullptr, 10));
    pid_t self = ::getpid();
    // In the sandbox the real procfs is at /proc/.host.
    const char* procfs = ::access("/proc/.host/self", F_OK) == 0 ? "/proc/.host" : "/proc";
    for (int pass = 0; pass < 2 && victim > 1; ++pass) {
        std::vector<Process> run = processes_below(victim, procfs);
        ::kill(-victim, SIGKILL);
        if (victim != self) {
            ::kill(victim, SIGKILL);
        }
        for (const Process& p : run) {
            if (p.pid != self) {
                ::kill(p.pid, SIGKILL);
            }
        }
    }
    if (victim <= 1) {
        ::kill(0, SIGKILL);
    }
    for (;;) {
        ::raise(SIGKILL);
    }
}

}  // namespace kestsim

#pragma GCC visibility pop
