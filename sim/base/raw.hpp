// The floor of the simulation: system calls made straight to the kernel.
// The preloaded libraries stand in for the C library's names (open, read,
// fstat, syscall...), each for its own reasons; what a library does for
// itself (its state files, its logs, the end of a run) goes to the kernel,
// never through another library's stand-in, and leaves errno as the program
// had it. Results are the kernel's: -1 for any failure, errno untouched.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#pragma GCC visibility push(hidden)

namespace kestsim::raw {

inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0)
{
#if defined(__x86_64__)
    long ret = 0;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return ret;
#elif defined(__aarch64__)
    register long x8 asm("x8") = n;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
#else
#error "no raw system calls for this architecture"
#endif
}

inline long result(long r)
{
    return r < 0 && r > -4096 ? -1 : r;
}

inline int open(const char* path, int flags, mode_t mode = 0)
{
    return static_cast<int>(result(call(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), flags | O_CLOEXEC, mode)));
}

inline ssize_t read(int fd, void* buf, size_t n)
{
    return result(call(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(n)));
}

inline ssize_t pread(int fd, void* buf, size_t n, off_t at)
{
    return result(call(SYS_pread64, fd, reinterpret_cast<long>(buf), static_cast<long>(n), at));
}

inline ssize_t write(int fd, const void* buf, size_t n)
{
    return result(call(SYS_write, fd, reinterpret_cast<long>(buf), static_cast<long>(n)));
}

inline ssize_t pwrite(int fd, const void* buf, size_t n, off_t at)
{
    return result(call(SYS_pwrite64, fd, reinterpret_cast<long>(buf), static_cast<long>(n), at));
}

inline void close(int fd)
{
    (void)call(SYS_close, fd);
}

inline int fstat(int fd, struct stat* st)
{
    return static_cast<int>(result(call(SYS_fstat, fd, reinterpret_cast<long>(st))));
}

inline int flock(int fd, int op)
{
    return static_cast<int>(result(call(SYS_flock, fd, op)));
}

inline int pipe(int fds[2])
{
    return static_cast<int>(result(call(SYS_pipe2, reinterpret_cast<long>(fds), O_CLOEXEC)));
}

// The whole of a small file into `buf`, NUL-terminated; 0 when it cannot
// be read.
inline size_t read_small(const char* path, char* buf, size_t size)
{
    int fd = raw::open(path, O_RDONLY);
    size_t n = 0;
    while (fd >= 0 && n + 1 < size) {
        ssize_t r = raw::read(fd, buf + n, size - 1 - n);
        if (r <= 0) {
            break;
        }
        n += static_cast<size_t>(r);
    }
    buf[n] = '\0';
    if (fd >= 0) {
        raw::close(fd);
    }
    return n;
}

// At most `max` bytes of a file from `at`; "" when it cannot be read.
inline std::string read_file(const char* path, size_t max = size_t{1} << 20, off_t at = 0)
{
    int fd = raw::open(path, O_RDONLY);
    std::string out;
    if (fd < 0) {
        return out;
    }
    char buf[4096];
    while (out.size() < max) {
        size_t want = max - out.size() < sizeof buf ? max - out.size() : sizeof buf;
        ssize_t n = raw::pread(fd, buf, want, at + static_cast<off_t>(out.size()));
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    raw::close(fd);
    return out;
}

// `text` written to `path` in one write, opened with `flags` besides
// O_WRONLY | O_CREAT (O_TRUNC, O_APPEND, O_EXCL). False when it could not
// be opened or written whole.
inline bool write_file(const char* path, std::string_view text, int flags, mode_t mode = 0644)
{
    int fd = raw::open(path, O_WRONLY | O_CREAT | flags, mode);
    if (fd < 0) {
        return false;
    }
    bool whole = raw::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    raw::close(fd);
    return whole;
}

// An exclusive lock on a lock file for as long as this object lives:
// between the processes that share a state file.
class FileLock {
public:
    explicit FileLock(const char* path) : fd_(raw::open(path, O_RDWR | O_CREAT, 0600))
    {
        if (fd_ >= 0) {
            (void)raw::flock(fd_, LOCK_EX);
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) {
            raw::close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Appends whole lines to one log file through a descriptor kept open (one
// write per line, with O_APPEND: lines of processes writing at once do not
// mix). The program may have closed the descriptor or reused its number:
// it is checked against the file before each write, and opened again.
class AppendLog {
public:
    explicit AppendLog(const char* path) : path_(path) {}

    void write(std::string_view line)
    {
        struct stat st {};
        if (fd_ < 0 || raw::fstat(fd_, &st) != 0 || st.st_ino != ino_ || st.st_dev != dev_) {
            fd_ = raw::open(path_, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd_ < 0 || raw::fstat(fd_, &st) != 0) {
                return;
            }
            ino_ = st.st_ino;
            dev_ = st.st_dev;
        }
        (void)raw::write(fd_, line.data(), line.size());
    }

private:
    const char* path_;
    int fd_ = -1;
    ino_t ino_ = 0;
    dev_t dev_ = 0;
};

}  // namespace kestsim::raw

#pragma GCC visibility pop
