#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <functional>
#include <vector>

namespace klib::proc {

// Puts /dev/null on descriptors 0, 1 and 2 (nothing changes if it does not open).
void null_stdio();
// Collects `first` and the null-terminated variadic arguments after it.
std::vector<char*> collect_args(const char* first, va_list ap);
// Waits for `pid`, retrying on EINTR. The raw status, or -1 with errno.
int wait_child(pid_t pid, int& status);
// A new process made by `make` (a fork: the child's pid, 0 in the child,
// -1 with errno), made again a moment later while the kernel has no room
// for it (EAGAIN: the process table or a pids limit is full; ENOMEM):
// other processes end and give back their places. Bounded, a little over
// three seconds in all; the first refusal and the outcome are logged. Each
// try runs `make` anew, so that a caller can hold a lock around each one.
pid_t fork_retrying(const std::function<pid_t()>& make);
// fork_retrying of a plain fork.
pid_t fork_retrying();

// Clears SA_NOCLDWAIT from SIGCHLD for the lifetime of the object, so that
// the caller can wait for its own child.
class ChildWaitable {
public:
    ChildWaitable();
    ~ChildWaitable();
    ChildWaitable(const ChildWaitable&) = delete;
    ChildWaitable& operator=(const ChildWaitable&) = delete;

private:
    bool restore_ = false;
};

}  // namespace klib::proc
