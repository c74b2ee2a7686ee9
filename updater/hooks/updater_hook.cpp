/*
 * Walks a fixed table of hooks from top to bottom, gating each row on the installed build number
 * and running the hook in a forked child. Only an exit code comes back, so a crash stays in the
 * child and whatever a hook changes in memory is lost to the parent. The tables differ in how a
 * failure counts: it can end the pre-hook run, while the post-hook run always reaches its end and
 * returns 0.
 */
#include "updater/hooks/updater_hook.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <klib/file.h>
#include <klib/proc.h>

#include "core/log.hpp"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";

int NoopPreHook()
{
    return 0;
}

int NoopPostHook()
{
    return 0;
}

// Order matters: a failing hard row keeps the rows below it from running, while a failed vault
// re-key still lets SyncHAKPTISetting run. The null row must stay last, as the loop has no other
// bound.
constexpr UPDTHookEntry gPreHooks[] = {
    {0, NoopPreHook, UPDT_HOOK_HARD},
    {0, InstallHAUpdtPreHandler, UPDT_HOOK_HARD},
    {0, InstallHAPatchCheckHandler, UPDT_HOOK_HARD},
    {0, SaveHARemoteDiskInfo, UPDT_HOOK_HARD},
    {23722, UpdateKestPKIVaultKey, UPDT_HOOK_SOFT},
    {25000, SyncHAKPTISetting, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

constexpr UPDTHookEntry gPostHooks[] = {
    {0, NoopPostHook, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

// A result of 0 lies below every threshold, so an unreadable number that leaves the buffer empty
// makes all gated hooks run.
uint32_t installed_build()
{
    char build[16] = {};
    if (KLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) <= 0) {
        KLOG("Failed to get buildnum from %s", kVersionFile);
    }
    // Base 10 with leading blanks and a sign; whatever is not a number is 0.
    return static_cast<uint32_t>(std::strtol(build, nullptr, 10));
}

}  // namespace

int UPDTForkHook(int (*hook)())
{
    pid_t pid = KLIBCProcForkCloseIO();
    if (pid == 0) {
        // No exit handlers and no flush of the parent's buffered output.
        ::_exit(hook());
    }
    if (pid < 0) {
        KLOG("fork failed");
        return -1;
    }
    int status = 0;
    // A signal may interrupt the wait before the child has ended, so it is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // A killed hook did not finish its work; its empty exit code must
        // not read as success.
        KLOG("hook killed by signal %d", WTERMSIG(status));
        // For example, SIGKILL (9) gives 137, which callers see as a failure.
        return 128 + WTERMSIG(status);
    }
    return (status >> 8) & 0xFF;
}

int UPDTRunHook(const UPDTHookEntry* entry, uint32_t build)
{
    if (entry == nullptr) {
        KLOG("bad parameter");
        return -1;
    }
    if (entry->threshold != 0) {
        // With threshold 23722, build 23722 still runs the hook and 23723 skips it.
        if (entry->threshold < build) {
            return 0;
        }
        KLOG("execute hook action for version: %d", static_cast<int>(entry->threshold));
    }
    int rc = UPDTForkHook(entry->hook);
    if (rc != 0) {
        KLOG("failed to execute action: %d", static_cast<int>(entry->threshold));
    }
    return rc;
}

int UPDTRunHookTable(const UPDTHookEntry* table, int pre)
{
    // Read once, so one build number gates the whole run.
    uint32_t build = installed_build();
    for (const UPDTHookEntry* e = table; e->hook != nullptr; ++e) {
        int rc = UPDTRunHook(e, build);
        if (rc == 0) {
            continue;
        }
        if (pre) {
            if (e->kind == UPDT_HOOK_HARD) {
                KLOG("upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
                return rc;
            }
        } else {
            KLOG("post-hook of version %d failed, err=%d", static_cast<int>(e->threshold), rc);
        }
    }
    // Also reached after soft pre-hook failures, which UPDTRunHook has already logged.
    return 0;
}

int UPDTRunHooks(int kind)
{
    return kind == 1 ? UPDTRunHookTable(gPreHooks, 1) : UPDTRunHookTable(gPostHooks, 0);
}
