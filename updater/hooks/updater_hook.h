// The version-gated pre- and post-upgrade hooks.
#pragma once

#include <cstdint>

inline constexpr uint32_t UPDT_HOOK_SOFT = 1;  // a failure is logged, the run goes on
inline constexpr uint32_t UPDT_HOOK_HARD = 2;  // a failure stops the pre-hook run

// One row of a hook table. A row whose hook is empty ends the table.
struct UPDTHookEntry {
    uint32_t threshold;  // 0: always; else only while the installed build <= threshold
    int (*hook)();       // 0 for success
    uint32_t kind;       // UPDT_HOOK_SOFT or UPDT_HOOK_HARD; only the pre-hook run reads it
};

// Runs the pre-hook table (kind 1) or the post-hook table (any other kind).
// 0, or for the pre hooks the result of the first hard hook that failed.
[[nodiscard]] int UPDTRunHooks(int kind);
// UPDTRunHooks over a given table; `pre` selects the pre-hook rules.
[[nodiscard]] int UPDTRunHookTable(const UPDTHookEntry* table, int pre);
// Applies the threshold rule to one row and runs its hook in a child. 0 when
// skipped or successful, else the hook's result; -1 for a missing row.
[[nodiscard]] int UPDTRunHook(const UPDTHookEntry* entry, uint32_t build);
// Runs `hook` in a child whose standard streams are on /dev/null. The
// child's exit code (a hook's -1 reads as 255), 128 plus the signal number
// when the child was killed, or -1 when no child could be started.
[[nodiscard]] int UPDTForkHook(int (*hook)());
