// What a rehearsed updater may not do to the machine that rehearses it.
// The appliance is a chroot in a mount namespace; an updater under test is
// someone else's program, so a case also gets its own PID, network, IPC and
// UTS namespaces, and every program started in its appliance loses the
// capabilities and system calls that reach past it: rebooting, loading
// modules, setting the clock, changing the network, tracing or chrooting
// out, opening files by handle. Mounting stays: the update mounts its
// system and boot partitions.
#pragma once

namespace sandbox {

// From now on every program a Sandbox of this process starts is restricted
// (see restrict_program).
void contain_programs();
bool programs_contained();

// In a child about to exec an appliance's program: drops the capabilities
// from the bounding set (an exec as root gets no more) and installs the
// system call filter, where the system takes one (qemu user mode does
// not). False when the kernel refused either.
bool restrict_program();

}  // namespace sandbox
