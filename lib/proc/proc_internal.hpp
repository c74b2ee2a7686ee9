#pragma once

#include <cstdarg>
#include <vector>

namespace klib::proc {

// Puts /dev/null on descriptors 0, 1 and 2 (nothing changes if it does not open).
void null_stdio();
// Collects `first` and the null-terminated variadic arguments after it.
std::vector<char*> collect_args(const char* first, va_list ap);
// Waits for `pid`, retrying on EINTR. The raw status, or -1 with errno.
int wait_child(pid_t pid, int& status);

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
