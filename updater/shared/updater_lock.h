// One update at a time on the appliance. An upgrade run, and a hook run
// (which changes what an upgrade relies on: the cluster, the vault), holds
// an exclusive lock for its whole length; whoever comes second refuses
// before it changes anything. The lock lives in /run, root's alone and
// emptied by a reboot, and goes with the process that holds it, however
// that process ends: a run cut short never leaves the appliance locked.
#pragma once

// The lock file.
inline constexpr const char* UPDT_RUN_LOCK = "/run/kestupdate.lock";

enum class UPDTLockResult {
    Taken,  // held by this process until it ends
    Busy,   // another run holds it
    Failed, // the lock file could not be had (logged)
};

// Takes the run lock without waiting. Taking it again in the same process
// succeeds at once.
UPDTLockResult UPDTLockRun();

// Lets the lock go early, for a run that ends before its first change and
// needs the descriptor to report that.
void UPDTUnlockRun();

// For a run mode that changes the appliance: takes the run lock, or says
// why not in the system log and returns UPDT_ERR_BUSY. 0 when the lock is
// held. The message file is the running update's and is left alone: its
// last sentence may be one the user must not miss.
int UPDTRefuseUnlessAlone();
// The refusal of a run that found the lock held: logged, UPDT_ERR_BUSY.
int UPDTRefuseBusy();
