#include "contain/processes.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/proc_tree.hpp"
#include "base/text.hpp"
#include "contain/contain.hpp"

namespace sandbox {

std::string Lingering::label() const
{
    return std::to_string(pid) + " (" + name + ")";
}

bool adopt_orphans()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

std::vector<Lingering> left_running()
{
    std::vector<Lingering> out;
    for (const kestsim::Process& p : kestsim::processes_below(::getpid())) {
        if (p.state == 'Z' || p.state == 'X') {
            if (p.parent == ::getpid()) {
                ::waitpid(p.pid, nullptr, WNOHANG);
            }
            continue;
        }
        out.push_back({p.pid, p.name});
    }
    return out;
}

void end_left_running()
{
    if (::getpid() == 1 && programs_contained()) {
        // The first process of the case's own PID namespace: one signal
        // ends every other process in it at once, however fast they fork,
        // and all of them are this process's to reap.
        ::kill(-1, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        return;
    }
    // Each round kills what is there; what they started comes to this
    // process as they die, for the next round.
    for (int round = 0; round < 100; ++round) {
        std::vector<kestsim::Process> all = kestsim::processes_below(::getpid());
        if (all.empty()) {
            return;
        }
        for (const kestsim::Process& p : all) {
            ::kill(p.pid, SIGKILL);
        }
        for (const kestsim::Process& p : all) {
            if (p.parent == ::getpid()) {
                ::waitpid(p.pid, nullptr, 0);
            }
        }
    }
}

std::string left_running_reason(const std::vector<Lingering>& left)
{
    if (left.empty()) {
        return {};
    }
    std::vector<std::string> labels;
    for (const Lingering& l : left) {
        labels.push_back(l.label());
    }
    return std::string("the run left ") + (left.size() == 1 ? "process " : "processes ") + kestsim::join_list(labels) +
           " running";
}

}  // namespace sandbox
