// What a rehearsed updater may not do to the machine that rehearses it.
// The appliance is a chroot in a mount namespace; an updater under test is
// someone else's program, so a case also gets its own PID, network, IPC and
// UTS namespaces, and every program started in its appliance loses the
// capabilities and system calls that reach past it: rebooting, loading
// modules, setting the clock, changing the network, tracing or chrooting
// out, opening files by handle.
//
// Mounting stays, because the update mounts its system and boot partitions,
// but each mount is made for the program by the sandbox (answer_mount): only
// the disk and memory file systems the update uses, never one that shows the
// machine (devtmpfs, sysfs, proc, cgroup, debugfs...), and nothing read-only
// made writable again.
#pragma once

#include <sys/types.h>

namespace sandbox {

// From now on every program a Sandbox of this process starts is restricted
// (see restrict_program), and nothing of this process is theirs to read.
void contain_programs();
bool programs_contained();

// In a child about to exec an appliance's program: drops the capabilities
// from the bounding set (an exec as root gets no more) and installs the
// system call filter. The mount requests of the program and of everything
// it starts then wait for answer_mount on the filter's descriptor, which
// goes to the sandbox through `toSandbox` (one end of a socket pair). Where
// the system takes no filter (qemu user mode) the capability limits hold
// alone, and mounts are the program's own. False when the kernel refused.
bool restrict_program(int toSandbox);

// In the sandbox: the descriptor restrict_program sent through `fromChild`,
// or -1 (none: no filter, or the child ended before).
int receive_listener(int fromChild);

// A block device the sandbox made for an appliance (its loop devices):
// the only ones a mount made for a program may be of.
void allow_block_device(dev_t device);

// Whether the ext2/3/4 file system on the block device open at `fd` asks
// the kernel for nothing past its disk: no journal on another device (any
// of the machine's, by number), no option of its own that a program's
// mount may not carry. What else is on `fd` passes (its mount says what it
// is). The sandbox asks it before it mounts an appliance's disk for
// itself, as answer_mount does for a program.
bool ext_superblock_contained(int fd);
// What an ext file system is mounted with when nobody said otherwise: a
// superblock set to panic at the first error goes unheeded.
inline constexpr const char* kExtErrors = "errors=continue";

// In the sandbox's own process, when `listener` (restrict_program's) is
// readable: takes one waiting mount request, makes the mount in the
// requester's mount namespace, at its root and working directory, with its
// capabilities and no more, when the rules above allow it, and answers
// with the outcome (EPERM for what they refuse).
void answer_mount(int listener);

}  // namespace sandbox
