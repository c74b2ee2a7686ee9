// The cases' processes: each case in a process of its own, contained, a
// few at a time, each ended when it outlives its time, and all of them at
// the budget's end or an interrupt; their appliances in a scratch
// directory of the rehearsal's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contain/bounds.hpp"

namespace rehearse {

// Where the cases' appliances live: a directory of the rehearsal's own,
// one below it per case, under KEST_SANDBOX_DIR (or /tmp). A rehearsal
// killed outright cannot take its directory down; the next one does: the
// directory's lock file stays locked while its rehearsal (or any process
// of its cases) lives. And the cases' cgroups, of the directory's name.
class Scratch {
public:
    // Throws when the directory cannot be made.
    explicit Scratch(const sandbox::Bounds& bounds);
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] sandbox::CaseGroups& groups() const { return *groups_; }

private:
    std::string dir_;
    int lock_ = -1;
    std::unique_ptr<sandbox::CaseGroups> groups_;
};

// What run_processes calls: `work(i)` in the case's own process, the rest
// here.
struct Hooks {
    std::function<std::string(size_t)> work;
    std::function<void(size_t)> begun;
    // What the process wrote; `timedOut` when it was ended for its time;
    // `bound`, why it was ended at a bound (CaseGroup::reached), or "".
    std::function<void(size_t, const std::string&, double seconds, bool timedOut, const std::string& bound)> done;
    std::function<void(bool)> progress;  // as cases end (true), and every few seconds
    std::function<void()> tick;          // twice a second
};

enum class Stop { None, Signal, Budget };

// From now on SIGINT and SIGTERM stop run_processes, which ends every case.
void catch_signals();
// The signal that stopped the rehearsal, or 0.
int caught_signal();

// Runs `work(i)` for each i below `count`, `jobs` at a time, each in a
// process of its own with its own mount namespace, scratch directory and
// cgroup. A case's process that outlives `caseTimeout`, or whose case
// reaches a bound, is ended; at `deadline` no case starts and those
// running are ended.
Stop run_processes(size_t count, int jobs, const Scratch& scratch, const Hooks& hooks,
                   std::chrono::seconds caseTimeout,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace rehearse
