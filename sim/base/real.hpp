// The C library's own function behind a name a preloaded library stands in
// for: the next definition after the calling library's, so that two
// libraries that stand in for the same name chain, each on its own.
// Hidden in each library that uses it: RTLD_NEXT counts from the library
// the code is in, which a shared copy would get wrong.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

#pragma GCC visibility push(hidden)

namespace kestsim {

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace kestsim

#pragma GCC visibility pop

// In a stand-in for open and its kin: `mode`, the argument that exists
// only when a file may be created.
#define KESTSIM_OPEN_MODE(flags)                         \
    mode_t mode = 0;                                     \
    if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {        \
        va_list ap;                                      \
        va_start(ap, flags);                             \
        mode = static_cast<mode_t>(va_arg(ap, int));     \
        va_end(ap);                                      \
    }
