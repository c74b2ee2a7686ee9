#include "core/io.hpp"

#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace klib::io {

bool sole_regular(const struct stat& st, uid_t owner)
{
    return S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1;
}

bool is_sole_regular(const char* path, uid_t owner)
{
    struct stat st {};
    return ::lstat(path, &st) == 0 && sole_regular(st, owner);
}

UniqueFd open_sole(const char* path, uid_t owner, int flags)
{
    UniqueFd fd = open_fd(path, flags | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return UniqueFd{};
    }
    if (!sole_regular(st, owner)) {
        errno = EPERM;
        return UniqueFd{};
    }
    return fd;
}

bool private_dir(const char* dir, uid_t owner)
{
    struct stat st {};
    if (::lstat(dir, &st) != 0) {
        return false;
    }
    // Mode 0775 fails on the group write bit and 0755 passes; because of lstat a link fails
    // S_ISDIR, even one to a directory that would pass.
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return false;
    }
    return true;
}

UniqueFd open_private(const char* path, uid_t owner)
{
    if (!private_dir(dir_of(path).c_str(), owner)) {
        return UniqueFd{};
    }
    return open_sole(path, owner);
}

UniqueFile read_stream(UniqueFd fd)
{
    if (!fd) {
        return UniqueFile{};
    }
    FILE* f = ::fdopen(fd.get(), "r");
    if (f == nullptr) {
        return UniqueFile{};
    }
    // Once fdopen succeeds the stream owns the descriptor; until then fd still closes it on the
    // failure path.
    fd.release();
    return UniqueFile(f);
}

UniqueFile open_own(const char* path)
{
    return read_stream(open_sole(path, ::geteuid()));
}

int move_aside_at(int dirfd, const char* name, const char* tag, std::string* aside, const char* as)
{
    // A name nobody can guess, taken only if it is free: the rename never
    // replaces anything someone may have put there first.
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint64_t r = 0;
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            return -1;
        }
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%s.%016llx", tag, static_cast<unsigned long long>(r));
        std::string to = std::string(as != nullptr ? as : name) + suffix;
        if (::renameat2(dirfd, name, dirfd, to.c_str(), RENAME_NOREPLACE) == 0) {
            if (aside != nullptr) {
                *aside = to;
            }
            return 1;
        }
        if (errno == ENOENT) {
            return 0;  // gone meanwhile
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int make_way(const char* path, std::string* aside)
{
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (sole_regular(st, ::geteuid())) {
        return 0;
    }
    return move_aside_at(AT_FDCWD, path, kMovedTag, aside);
}

UniqueFd open_fd(const char* path, int flags, mode_t mode)
{
    return UniqueFd(retry([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

namespace {

// Loops a write call until the whole length is out; `step` writes at most n
// bytes from p at an offset `done` into the request.
template <typename Step>
int write_loop(const void* data, size_t len, Step step)
{
    const auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = retry([&] { return step(p + done, len - done, done); });
        if (n < 0) {
            return -1;
        }
        // A step that accepts nothing could repeat forever, and a return of 0 sets no errno, so
        // EIO is reported.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

int write_all(int fd, const void* data, size_t len)
{
    return write_loop(data, len, [fd](const char* p, size_t n, size_t) { return ::write(fd, p, n); });
}

int pwrite_all(int fd, const void* data, size_t len, off_t off)
{
    // done moves the file offset along with the data: 100 bytes at off 4096, cut short after 60,
    // continue with 40 at 4156.
    return write_loop(data, len, [fd, off](const char* p, size_t n, size_t done) {
        return ::pwrite(fd, p, n, off + static_cast<off_t>(done));
    });
}

// A count below len means end of file. An error after some bytes still returns -1, and how many
// were read is lost, though the file position has moved.
ssize_t read_full(int fd, void* data, size_t len)
{
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = retry([&] { return ::read(fd, p + done, len - done); });
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool exists_at(int dirfd, const char* name)
{
    struct stat st {};
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool names_in(int dirfd, std::vector<std::string>& names)
{
    names.clear();
    // Listing a duplicate keeps dirfd open after closedir; both share one read position, so the
    // rewind makes a repeated listing start at the top.
    int listFd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    UniqueDir d(listFd >= 0 ? ::fdopendir(listFd) : nullptr);
    if (!d) {
        if (listFd >= 0) {
            int saved = errno;
            ::close(listFd);
            errno = saved;
        }
        return false;
    }
    ::rewinddir(d.get());
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again before each call because storing a name may change it.
    errno = 0;
    while (struct dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
        errno = 0;
    }
    return errno == 0;
}

// The listing is complete before the first removal, so deleting does not disturb a directory being
// read. The first failure ends the walk and leaves the entries after it in place.
int clear_dir(int dirfd, const char* keep)
{
    std::vector<std::string> names;
    if (!names_in(dirfd, names)) {
        return -1;
    }
    for (const std::string& n : names) {
        if (keep != nullptr && n == keep) {
            continue;
        }
        if (remove_tree_at(dirfd, n.c_str()) != 0) {
            return -1;
        }
    }
    return 0;
}

int remove_tree_at(int dirfd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        // ENOENT counts as success: someone else removed the name after the fstatat.
        return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    }
    // If the directory was swapped for a link since the fstatat, O_NOFOLLOW makes this open fail
    // instead of entering the link's target.
    UniqueFd sub(retry([&] { return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!sub || clear_dir(sub.get()) != 0) {
        return -1;
    }
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

int fsync_dir(const char* dir)
{
    UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return -1;
    }
    return retry([&] { return ::fsync(fd.get()); });
}

int fsync_at(int dirfd, const char* name)
{
    // Only files and directories hold data of their own. A link, FIFO,
    // socket or device is all in its directory entry, and is never opened:
    // a socket cannot be, a device could act on it.
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return 0;
    }
    // O_NONBLOCK keeps the open from waiting if the name became a FIFO after the check; the fstat
    // below then looks at what was really opened.
    UniqueFd fd(retry([&] { return ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd) {
        // Swapped meanwhile for something that cannot be opened.
        return errno == ELOOP || errno == ENXIO ? 0 : -1;
    }
    if (::fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return 0;
    }
    return retry([&] { return ::fsync(fd.get()); });
}

int sync_tree(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        UniqueFd d = open_fd(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!d) {
            return -1;
        }
        std::vector<std::string> names;
        if (!names_in(d.get(), names)) {
            return -1;
        }
        // Children go first, so a directory is synced only after everything listed in it
        // succeeded.
        for (const std::string& n : names) {
            if (sync_tree(path + "/" + n) != 0) {
                return -1;
            }
        }
        return retry([&] { return ::fsync(d.get()); });
    }
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    UniqueFd fd = open_fd(path.c_str(), O_RDONLY | O_NOFOLLOW);
    return fd ? retry([&] { return ::fsync(fd.get()); }) : -1;
}

// "/etc/conf" gives "/etc", "/conf" gives "/" rather than an empty string, and "conf" gives ".".
std::string dir_of(std::string_view path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return std::string(path.substr(0, slash));
}

// getline may allocate or move the buffer, so buf gives up ownership for the call and takes the
// result back even when the length is -1. buf and cap must stay paired between calls; a null buf
// with a cap of 0 is a valid start.
ssize_t read_line(FILE* f, UniqueMalloc<char>& buf, size_t& cap)
{
    char* p = buf.release();
    ssize_t n = ::getline(&p, &cap, f);
    buf.reset(p);
    return n;
}

}  // namespace klib::io
