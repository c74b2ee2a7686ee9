// The processes a run of the appliance leaves behind: adopted as they are
// orphaned, found, named, and ended before anything of the appliance is
// looked at (a process left behind could change it meanwhile).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sandbox {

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

}  // namespace sandbox
