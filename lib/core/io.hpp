// The one place that talks to the kernel for plain file I/O: interrupted
// calls are retried, descriptors are close-on-exec, reads and writes loop
// until the whole length is done.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/unique.hpp"

namespace klib::io {

template <typename F>
auto retry(F f) -> decltype(f())
{
    decltype(f()) rc;
    do {
        rc = f();
    } while (rc == -1 && errno == EINTR);
    return rc;
}

UniqueFd open_fd(const char* path, int flags, mode_t mode = 0);

// Full-length write; 0 or -1 with errno.
int write_all(int fd, const void* data, size_t len);
// Full-length positioned write.
int pwrite_all(int fd, const void* data, size_t len, off_t off);
// Reads until `len` bytes or end of file; the count, or -1 with errno.
ssize_t read_full(int fd, void* data, size_t len);

// Opens for reading a file in a place other users can write (the shared
// /tmp): only a regular file of this process's own user, never through a
// link, never blocking on a FIFO. Null (errno set) for anything else, which
// may have been planted to forge what is read.
UniqueFile open_own(const char* path);

// Makes a rename in `dir` durable.
int fsync_dir(const char* dir);
// The directory part of `path` ("." when it has none).
std::string dir_of(std::string_view path);

// Reads one line of any length (line feed kept) into a growing malloc'd
// buffer; the length, or -1 at end of file or on a stream error.
ssize_t read_line(FILE* f, UniqueMalloc<char>& buf, size_t& cap);

}  // namespace klib::io
