// What a case may take of this machine: processes and memory, held by the
// kernel in a cgroup of the case's own. Root with CAP_SYS_ADMIN goes past
// RLIMIT_NPROC, and a sanitized program cannot live under RLIMIT_AS; a
// cgroup holds all of a case (the rehearsal's own process for it, the
// appliance's programs, the pages of its memory file systems) whatever
// its programs do.
//
// Where cgroup v2 gives this process's cgroup both controllers, the cases'
// groups are made there; else in the pids and memory hierarchies of cgroup
// v1. Where neither can be had, the cases run unbounded, and missing() says
// why.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// Far past what a case of a correct updater takes (the README's
// containment section has the figures measured), and far below what takes
// a machine: its processes (threads count too), and its memory (its
// processes', its memory file systems' pages, its page cache; no swap).
struct Bounds {
    unsigned processes = 512;
    size_t memoryMiB = 1024;
};

// "PROCESSES,MiB" (KEST_CASE_BOUNDS) read into `out`; false when it is not
// two positive numbers.
bool read_bounds(std::string_view text, Bounds& out);

class CaseGroup;

// The groups of one rehearsal's cases: a directory `name` below this
// process's own cgroup in each hierarchy used, and one below it per case.
class CaseGroups {
public:
    CaseGroups(const std::string& name, const Bounds& bounds);
    // Removes what is left of them: call once the cases are gone.
    ~CaseGroups();
    CaseGroups(const CaseGroups&) = delete;
    CaseGroups& operator=(const CaseGroups&) = delete;

    // "" when both bounds hold; else which does not, and why.
    [[nodiscard]] const std::string& missing() const { return missing_; }
    [[nodiscard]] const Bounds& bounds() const { return bounds_; }
    // A group for the next case, with its bounds set (none where missing()
    // says so); one that refuses to be joined when the kernel refused it.
    [[nodiscard]] CaseGroup make();

private:
    struct Hierarchy;
    Bounds bounds_;
    std::string missing_;
    std::vector<std::unique_ptr<Hierarchy>> used_;
    size_t made_ = 0;
};

// One case's group: joined by the case's own process, watched from the
// rehearsal's, removed when it goes.
class CaseGroup {
public:
    CaseGroup() = default;
    ~CaseGroup();
    CaseGroup(CaseGroup&& other) noexcept;
    CaseGroup& operator=(CaseGroup&& other) noexcept;
    CaseGroup(const CaseGroup&) = delete;
    CaseGroup& operator=(const CaseGroup&) = delete;

    // In the case's process, before it starts anything: moves it in.
    // Only system calls. False when the kernel refused, now or as the
    // group was made (why()).
    [[nodiscard]] bool join() const;
    [[nodiscard]] std::string why() const;
    // "" while the case is within its bounds; else the reason it fails:
    // "the case reached its bound of 512 processes (...)", "the case
    // reached its memory bound of 1024 MiB (...)".
    [[nodiscard]] std::string reached() const;

private:
    friend class CaseGroups;
    struct Dir {
        std::string path;
        int procs = -1;  // its cgroup.procs, open for writing
        bool pids = false;
        bool memory = false;
        bool v2 = false;
    };
    std::vector<Dir> dirs_;
    Bounds bounds_;
    std::string refused_;  // why it cannot be made, as it was made
};

// Removes what a rehearsal that is gone left of its groups (named `name`):
// those it had no time to remove. Groups in use are not removed (the kernel
// refuses while a process is in one).
void remove_case_groups(const std::string& name);

}  // namespace sandbox
