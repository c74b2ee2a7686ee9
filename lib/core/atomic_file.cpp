#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/io.hpp"

namespace klib {

AtomicFile::~AtomicFile()
{
    stream_.reset();
    if (!temp_.empty() && !renamed_) {
        int saved = errno;
        ::unlink(temp_.c_str());
        errno = saved;
    }
}

AtomicFile::Status AtomicFile::open(const char* path)
{
    target_ = path;
    std::string tmpl = target_ + ".XXXXXX";
    if (tmpl.size() >= 4096) {
        errno = ENAMETOOLONG;
        return Status::Open;
    }
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        return Status::Open;
    }
    temp_ = tmpl;
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return Status::Open;
    }
    stream_.reset(f);
    return Status::Ok;
}

AtomicFile::Status AtomicFile::write_from(int fd)
{
    FILE* f = stream_.get();
    if (f == nullptr) {
        return Status::Open;
    }
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = io::read_full(fd, buf.data(), buf.size());
        if (n < 0) {
            return Status::Write;
        }
        if (n == 0) {
            return Status::Ok;
        }
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            return Status::Write;
        }
    }
}

AtomicFile::Status AtomicFile::commit(const struct stat* like)
{
    FILE* f = stream_.get();
    if (f == nullptr) {
        return Status::Open;
    }
    if (::fflush(f) != 0 || ::ferror(f) != 0 || io::retry([&] { return ::fsync(::fileno(f)); }) != 0) {
        return Status::Write;
    }
    if (like != nullptr) {
        if (::fchown(::fileno(f), like->st_uid, like->st_gid) != 0 ||
            ::fchmod(::fileno(f), like->st_mode & 07777) != 0) {
            return Status::Write;
        }
    }
    if (stream_.close() != 0) {
        return Status::Write;
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        return Status::Rename;
    }
    renamed_ = true;
    // The new content is in place; a failed directory sync only weakens
    // durability across a power cut, it does not undo the rewrite.
    (void)io::fsync_dir(io::dir_of(target_).c_str());
    return Status::Ok;
}

AtomicFile::Status AtomicFile::commit_own(mode_t mode)
{
    struct stat like {};
    like.st_uid = ::geteuid();
    like.st_gid = ::getegid();
    like.st_mode = mode;
    return commit(&like);
}

}  // namespace klib
