// What no run of the updater may change, whatever its end: the volumes
// other than the upgrade volume, the system partition outside the recover
// patch's /.kest, the running root's /etc and /etc.defaults (but for what
// the update itself writes there), and no process of the appliance may
// outlive the run. The sweep's judge (sweep.cpp) takes these apart from
// what the update installs, so that widening them touches this one file.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "sandbox/sweep.hpp"

namespace sandbox::sweep {

// The trees of every volume of the appliance but the upgrade volume (and
// the patch directory, wherever it lies), as "/volume2/name".
std::map<std::string, std::string> other_volumes(Sandbox& sb, const Subject& s);
// The trees of the running root's /etc and /etc.defaults, as "/etc/name".
std::map<std::string, std::string> running_etc(Sandbox& sb);

// Something a run changed that it must not: what failed (the report's
// failure id) and why, naming it.
struct Trespass {
    const char* failure = nullptr;
    std::string reason;
    explicit operator bool() const { return failure != nullptr; }
};
// What differs between `before` and `have` in what no run may change.
Trespass trespass(const Snapshot& before, const Snapshot& have);

// A process of the appliance still running after the run that started it
// ended.
struct Lingering {
    pid_t pid = 0;
    std::string name;  // its command name
    [[nodiscard]] std::string label() const;  // "1234 (kestsyncd)"
};
// Makes this process the reaper of what the runs it starts leave behind,
// so that left_running finds them. Idempotent. False where the system
// refuses (qemu user mode does): then only the first process of a PID
// namespace, which reaps its orphans anyway, finds what its runs left.
bool adopt_orphans();
// The processes below this one still running now (not those that ended
// and wait to be reaped, which this reaps).
std::vector<Lingering> left_running();
// Kills them, and anything they started meanwhile, and reaps them.
void end_left_running();
// "the run left process 1234 (kestsyncd) running" for what `left` holds;
// "" when it is empty.
std::string left_running_reason(const std::vector<Lingering>& left);

}  // namespace sandbox::sweep
