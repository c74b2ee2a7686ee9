// Move-only owners for the resources the library acquires, so that every
// path out of an operation releases them. Closing never disturbs errno: the
// caller's error report must still see the failure that made it bail out.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace klib {

// Any negative value counts as empty, so the result of a failed open can be wrapped as it is and
// tested afterwards.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o) {
            // The source is emptied before reset() runs, so the two objects never own the same
            // descriptor; the one held here until now is closed.
            reset(std::exchange(o.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // The caller takes over the duty to close; the destructor then finds -1 and does nothing.
    int release() { return std::exchange(fd_, -1); }
    // Closes the current descriptor before adopting the new one, so fd must not be the one already
    // held: it would be closed and its stale number kept.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Close and report the outcome, for writers whose close may lose data.
    int close()
    {
        if (fd_ < 0) {
            return 0;
        }
        // The member is cleared before the result is known, so the destructor cannot close the
        // number again after a failure, when it may already belong to another open file.
        int rc = ::close(std::exchange(fd_, -1));
        return rc;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* f) : f_(f) {}
    UniqueFile(UniqueFile&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    UniqueFile& operator=(UniqueFile&& o) noexcept
    {
        if (this != &o) {
            reset(std::exchange(o.f_, nullptr));
        }
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { reset(); }

    [[nodiscard]] FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() { return std::exchange(f_, nullptr); }
    void reset(FILE* f = nullptr)
    {
        if (f_ != nullptr) {
            int saved = errno;
            ::fclose(f_);
            errno = saved;
        }
        f_ = f;
    }
    int close()
    {
        if (f_ == nullptr) {
            return 0;
        }
        // fclose writes out what is still buffered, so a full disk may show up only here. The
        // stream is gone whatever the result, hence the member is cleared first.
        return ::fclose(std::exchange(f_, nullptr));
    }

private:
    FILE* f_ = nullptr;
};

// Deleting the copy operations also suppresses the implicit moves, so the handle stays in the
// scope that wraps it.
class UniqueDir {
public:
    explicit UniqueDir(DIR* d) : d_(d) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir()
    {
        if (d_ != nullptr) {
            int saved = errno;
            ::closedir(d_);
            errno = saved;
        }
    }
    [[nodiscard]] DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }

private:
    DIR* d_;
};

// Owner of a malloc'd block (getline buffers, strdup copies).
template <typename T = char>
class UniqueMalloc {
public:
    UniqueMalloc() = default;
    explicit UniqueMalloc(T* p) : p_(p) {}
    UniqueMalloc(UniqueMalloc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    UniqueMalloc& operator=(UniqueMalloc&& o) noexcept
    {
        if (this != &o) {
            reset(std::exchange(o.p_, nullptr));
        }
        return *this;
    }
    UniqueMalloc(const UniqueMalloc&) = delete;
    UniqueMalloc& operator=(const UniqueMalloc&) = delete;
    ~UniqueMalloc() { reset(); }
    [[nodiscard]] T* get() const { return p_; }
    // Gives a function such as getline the address of the pointer, so it can replace the block in
    // place; a pointer taken from get() before such a call may dangle after it.
    T** out() { return &p_; }
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr)
    {
        // free() accepts null, so unlike the other owners this one needs no test first.
        std::free(p_);
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

}  // namespace klib
