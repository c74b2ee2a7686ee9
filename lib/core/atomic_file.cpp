/*
 * Replaces a file by writing a temporary one in the same directory and renaming it into place. An
 * open call sets up the directory descriptor, the names and the stream; the caller fills the
 * stream, directly or through write_from, and a commit call runs finish and then the rename. A
 * failed rename leaves the closed temporary file for another commit, and the destructor unlinks it
 * if none succeeds.
 */
#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/io.hpp"

namespace klib {

// Unlinks the temporary file unless a commit renamed it. done_ is never cleared again, so each
// rewrite needs its own object.
AtomicFile::~AtomicFile()
{
    stream_.reset();
    if (!temp_.empty() && !done_ && dir_) {
        int saved = errno;
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
        errno = saved;
    }
}

AtomicFile::Status AtomicFile::open(const char* path)
{
    std::string dir = io::dir_of(path);
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    UniqueFd d = io::open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!d) {
        return Status::Open;
    }
    return open_at(d.get(), name);
}

AtomicFile::Status AtomicFile::open_at(int dirfd, const char* name)
{
    target_ = name;
    // The 16 are the ten characters of kTempInfix and six random ones, so with a NAME_MAX of 255 a
    // target may have at most 239 characters.
    if (target_.empty() || target_.find('/') != std::string::npos || target_.size() + 16 > NAME_MAX) {
        errno = target_.empty() || target_.find('/') != std::string::npos ? EINVAL : ENAMETOOLONG;
        return Status::Open;
    }
    dir_.reset(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir_) {
        return Status::Open;
    }
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char r[6];
        if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            return Status::Open;
        }
        std::string temp = target_ + kTempInfix;
        for (unsigned char c : r) {
            // One character per random byte, the array's final null left out of the 62: byte 200
            // gives 200 - 186 = 14, the letter o. temporary_of relies on there being six letters
            // or digits.
            temp += alphabet[c % (sizeof alphabet - 1)];
        }
        int fd = io::retry([&] {
            return ::openat(dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd < 0) {
            // O_EXCL refuses a name that exists, even as a link, so a clash just draws new
            // characters, up to 64 tries in all.
            if (errno == EEXIST) {
                continue;
            }
            return Status::Open;
        }
        // Recorded before fdopen, so that the destructor removes the file even if no stream comes
        // of it.
        temp_ = temp;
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
    errno = EEXIST;
    return Status::Open;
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
    // f_bavail counts blocks of f_frsize bytes: 100 blocks of 4096 hold 409600. This only looks
    // and holds nothing, so later writes can still run out of room.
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
        // A short last block comes back as a positive count and is written; 0 follows only on the
        // next read, at the end of the input.
        if (n == 0) {
            return Status::Ok;
        }
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            return Status::Write;
        }
    }
}

AtomicFile::Status AtomicFile::finish(const struct stat* like)
{
    FILE* f = stream_.get();
    if (f == nullptr) {
        // Finished by an earlier call that could not rename: the file is
        // whole and synced.
        return temp_.empty() ? Status::Open : Status::Ok;
    }
    if (::fflush(f) != 0 || ::ferror(f) != 0) {
        return Status::Write;
    }
    struct stat written {};
    // After the flush st_size is the length really written, and truncating to it frees the blocks
    // reserved beyond: with 1 MiB reserved and 300 bytes written, the size stays 300 and the
    // surplus goes back.
    if (reserved_ && (::fstat(::fileno(f), &written) != 0 || ::ftruncate(::fileno(f), written.st_size) != 0)) {
        return Status::Write;
    }
    if (io::retry([&] { return ::fsync(::fileno(f)); }) != 0) {
        return Status::Write;
    }
    if (like != nullptr) {
        // Owner first: a change of owner can clear the set-user-ID and set-group-ID bits, which
        // fchmod then puts back.
        if (::fchown(::fileno(f), like->st_uid, like->st_gid) != 0 ||
            ::fchmod(::fileno(f), like->st_mode & 07777) != 0) {
            return Status::Write;
        }
    }
    if (stream_.close() != 0) {
        return Status::Write;
    }
    return Status::Ok;
}

AtomicFile::Status AtomicFile::commit(const struct stat* like)
{
    if (Status s = finish(like); s != Status::Ok) {
        return s;
    }
    if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), target_.c_str()) != 0) {
        return Status::Rename;
    }
    done_ = true;
    // The new content is in place; a failed directory sync only weakens
    // durability across a power cut, it does not undo the rewrite.
    dirSynced_ = io::retry([&] { return ::fsync(dir_.get()); }) == 0;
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

// After a failed rename the stream is already closed, so a further call goes straight to the
// rename and the mode set by the first one stands.
AtomicFile::Status AtomicFile::commit_new_at(int dirfd, const char* name, mode_t mode)
{
    struct stat like {};
    like.st_uid = ::geteuid();
    like.st_gid = ::getegid();
    like.st_mode = mode;
    if (Status s = finish(&like); s != Status::Ok) {
        return s;
    }
    if (::renameat2(dir_.get(), temp_.c_str(), dirfd, name, RENAME_NOREPLACE) != 0) {
        return Status::Rename;
    }
    done_ = true;
    dirSynced_ = io::retry([&] { return ::fsync(dirfd); }) == 0;
    return Status::Ok;
}

namespace {

// "<target>.kest-new." followed by the six characters the writer puts in.
bool temporary_of(const char* name, const char* target)
{
    // Each comparison guards the next: a matching prefix proves that name reaches as far as name +
    // len. For the target "conf", "conf.kest-new.aB3xY9" matches and "conf.kest-new.aB3" does not.
    size_t len = std::strlen(target);
    size_t infix = std::strlen(AtomicFile::kTempInfix);
    if (std::strncmp(name, target, len) != 0 || std::strncmp(name + len, AtomicFile::kTempInfix, infix) != 0 ||
        std::strlen(name + len + infix) != 6) {
        return false;
    }
    for (const char* p = name + len + infix; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

void AtomicFile::remove_stale(const std::string& dir, std::initializer_list<const char*> targets)
{
    UniqueFd d = io::open_fd(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d) {
        remove_stale_at(d.get(), targets);
    }
}

// Nothing here tells a cut writer from one still at work, so call it while no writer of these
// targets is active.
void AtomicFile::remove_stale_at(int dirfd, std::initializer_list<const char*> targets)
{
    // closedir closes the descriptor it was given, so the listing gets a duplicate. The duplicate
    // shares its read position with dirfd, hence the rewind.
    int listFd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (listFd < 0) {
        return;
    }
    UniqueDir d(::fdopendir(listFd));
    if (!d) {
        ::close(listFd);
        return;
    }
    ::rewinddir(d.get());
    bool removed = false;
    while (struct dirent* e = ::readdir(d.get())) {
        for (const char* target : targets) {
            struct stat st {};
            if (temporary_of(e->d_name, target) && ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                io::sole_regular(st, ::geteuid()) && ::unlinkat(dirfd, e->d_name, 0) == 0) {
                removed = true;
            }
        }
    }
    if (removed) {
        (void)io::retry([&] { return ::fsync(dirfd); });
    }
}

}  // namespace klib
