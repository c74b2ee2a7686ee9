#pragma once

#include <cerrno>

namespace klib::proc {

// Up to three attempts while the call fails with EINTR; the caller's errno
// is restored whatever the outcome.
template <typename F, typename Failed>
auto retry3(F call, Failed failed) -> decltype(call())
{
    int saved = errno;
    decltype(call()) rc{};
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        rc = call();
        if (!failed(rc) || errno != EINTR) {
            break;
        }
    }
    errno = saved;
    return rc;
}

}  // namespace klib::proc
