#include "core/io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

namespace klib::io {

UniqueFile open_own(const char* path)
{
    UniqueFd fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return UniqueFile{};
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return UniqueFile{};
    }
    FILE* f = ::fdopen(fd.get(), "r");
    if (f == nullptr) {
        return UniqueFile{};
    }
    fd.release();
    return UniqueFile(f);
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
    return write_loop(data, len, [fd, off](const char* p, size_t n, size_t done) {
        return ::pwrite(fd, p, n, off + static_cast<off_t>(done));
    });
}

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

int fsync_dir(const char* dir)
{
    UniqueFd fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return -1;
    }
    return retry([&] { return ::fsync(fd.get()); });
}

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

ssize_t read_line(FILE* f, UniqueMalloc<char>& buf, size_t& cap)
{
    char* p = buf.release();
    ssize_t n = ::getline(&p, &cap, f);
    buf.reset(p);
    return n;
}

}  // namespace klib::io
