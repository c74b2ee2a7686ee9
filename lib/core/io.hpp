// The one place that talks to the kernel for plain file I/O: interrupted
// calls are retried, descriptors are close-on-exec, reads and writes loop
// until the whole length is done.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// Whether `st` is a regular file of `owner` with a single name. In a
// directory others can write to, another user may hard-link any file of
// `owner` there: it keeps its owner but gains a second name, so only a
// link count of 1 shows the file was made at that name.
bool sole_regular(const struct stat& st, uid_t owner);
// The same for the name itself (lstat: a link is never followed).
bool is_sole_regular(const char* path, uid_t owner);
// Opens `path` (for reading, or with `flags`) only when it is `owner`'s
// sole regular file: never through a link, never blocking on a FIFO, the
// file checked on the open descriptor. Null with errno (EPERM for anything
// else, which may have been planted to forge what is read or to take
// what is written).
UniqueFd open_sole(const char* path, uid_t owner, int flags = O_RDONLY);
// Whether `dir` is a real directory (not a link) of `owner` that neither
// its group nor others may write: nobody else can add, replace or remove a
// name in it.
bool private_dir(const char* dir, uid_t owner);
// open_sole for a file whose directory must be private_dir as well: the
// file of a directory another user made, or could write to, may be swapped
// at any time. Null with errno (EPERM for a directory not to be trusted).
UniqueFd open_private(const char* path, uid_t owner);
// A read stream on `fd`, which it takes over; null (errno set) on failure.
UniqueFile read_stream(UniqueFd fd);
// Opens for reading a file in a place other users can write (the shared
// /tmp): only the sole regular file of this process's own user.
UniqueFile open_own(const char* path);

// What a name moved out of the way carries: "<name>.moved.<random>".
inline constexpr const char* kMovedTag = "moved";
// Renames what stands at `name` (below `dirfd`, or AT_FDCWD) to
// "<as>.<tag>.<16 random hex digits>" (`as` is `name` unless given) in the
// same directory, a name taken only if it is free: nothing is followed,
// opened, replaced or removed. 1 when moved (the new name in `*aside` when
// given), 0 when nothing stands there any more, -1 with errno.
int move_aside_at(int dirfd, const char* name, const char* tag, std::string* aside = nullptr,
                  const char* as = nullptr);
// Makes `path` free for a file of this process's own: whatever stands
// there and is not its sole regular file (another user's file, a link, a
// FIFO, a directory, even a non-empty one) is renamed to a new name beside
// it, never followed, written or removed. 0 when the name is free or holds
// our own file, 1 when something was moved (to `*aside` when given), -1
// with errno when it could not be moved.
int make_way(const char* path, std::string* aside = nullptr);

// The names in the directory open as `dirfd`, but "." and "..". False
// (errno set) when it cannot be listed whole: a walk that saw no names
// must not pass for one that saw them all.
bool names_in(int dirfd, std::vector<std::string>& names);
// Whether anything (a link too, not followed) stands at `path`.
bool exists(const std::string& path);
// The same for `name` in the directory open as `dirfd`.
bool exists_at(int dirfd, const char* name);
// Removes `name` in the directory open as `dirfd`, and everything below it
// when it is a directory. Nothing is ever followed: a link is removed as a
// link, and every directory is entered through a descriptor, so renaming a
// part of the tree meanwhile cannot lead the removal elsewhere. 0 when the
// name is gone (or was never there), -1 with errno.
int remove_tree_at(int dirfd, const char* name);
// Removes everything inside the directory open as `dirfd`, the same way,
// but the entry `keep` when one is named. 0, or -1 with errno.
int clear_dir(int dirfd, const char* keep = nullptr);
// Makes a rename in `dir` durable.
int fsync_dir(const char* dir);
// Syncs `name` in the directory open as `dirfd` (a file or a directory
// itself, a link not followed), before it is renamed: what lands at a new
// name must be on the disk before the name is. Anything else there (a
// link, FIFO, socket or device) has nothing to sync and is not opened.
// 0, or -1 with errno.
int fsync_at(int dirfd, const char* name);
// Syncs a file, or a directory and everything in it, links not followed:
// what is renamed onto a name a later boot trusts must be on the disk
// before the name is. 0, or -1 with errno.
int sync_tree(const std::string& path);
// The directory part of `path` ("." when it has none).
std::string dir_of(std::string_view path);

// Reads one line of any length (line feed kept) into a growing malloc'd
// buffer; the length, or -1 at end of file or on a stream error.
ssize_t read_line(FILE* f, UniqueMalloc<char>& buf, size_t& cap);

}  // namespace klib::io
