#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

AtomicFile::Status AtomicFile::reserve(off_t bytes)
{
    FILE* f = stream_.get();
    if (f == nullptr) {
        return Status::Open;
    }
    if (io::retry([&] { return ::fallocate(::fileno(f), FALLOC_FL_KEEP_SIZE, 0, bytes); }) == 0) {
        reserved_ = true;
        return Status::Ok;
    }
    if (errno != EOPNOTSUPP) {
        return Status::Open;
    }
    // A file system that cannot reserve: at least the room must be free now.
    struct statvfs vfs {};
    if (::fstatvfs(::fileno(f), &vfs) != 0) {
        return Status::Open;
    }
    if (static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize < static_cast<unsigned long long>(bytes)) {
        errno = ENOSPC;
        return Status::Open;
    }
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
    if (::fflush(f) != 0 || ::ferror(f) != 0) {
        return Status::Write;
    }
    struct stat written {};
    if (reserved_ && (::fstat(::fileno(f), &written) != 0 || ::ftruncate(::fileno(f), written.st_size) != 0)) {
        return Status::Write;
    }
    if (io::retry([&] { return ::fsync(::fileno(f)); }) != 0) {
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

namespace {

// "<target>." followed by the six characters mkostemp puts in.
bool temporary_of(const char* name, const char* target)
{
    size_t len = std::strlen(target);
    if (std::strncmp(name, target, len) != 0 || name[len] != '.' || std::strlen(name + len + 1) != 6) {
        return false;
    }
    for (const char* p = name + len + 1; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void AtomicFile::remove_stale(const std::string& dir, std::initializer_list<const char*> targets)
{
    UniqueDir d(::opendir(dir.c_str()));
    if (!d) {
        return;
    }
    bool removed = false;
    while (struct dirent* e = ::readdir(d.get())) {
        for (const char* target : targets) {
            if (temporary_of(e->d_name, target) && ::unlinkat(::dirfd(d.get()), e->d_name, 0) == 0) {
                removed = true;
            }
        }
    }
    if (removed) {
        (void)io::fsync_dir(dir.c_str());
    }
}

}  // namespace klib
