#include <klib/file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "file/file_internal.hpp"

namespace {

// The entry format is the caller's; it takes exactly key then value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int write_entry(FILE* out, const char* format, const char* key, const char* value)
{
    return std::fprintf(out, format, key, value) < 0 ? -1 : 0;
}
#pragma GCC diagnostic pop

// A file of another user is read only where nobody but the directory's
// owner can put files: in a shared directory such as /tmp it may be a hard
// link to a file we may read but they may not, or one they change under us.
// Ours and root's files are read, in a shared directory only with a single
// name (a hard link made there keeps its target's owner); the directory
// owner's files are always read.
bool trusted_owner(const char* path, const struct stat& st)
{
    struct stat dir {};
    if (::stat(klib::io::dir_of(path).c_str(), &dir) != 0) {
        return false;
    }
    bool shared = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (st.st_uid == ::geteuid() || st.st_uid == 0) {
        return !shared || st.st_nlink == 1;
    }
    return dir.st_uid == st.st_uid || !shared;
}

uint32_t status_error(klib::AtomicFile::Status s)
{
    switch (s) {
    case klib::AtomicFile::Status::Open:
        return KLIB_ERR_OPEN;
    case klib::AtomicFile::Status::Rename:
        return KLIB_ERR_RENAME;
    default:
        return KLIB_ERR_WRITE;
    }
}

}  // namespace

int klib::file::set_key_value(klib::AtomicFile& out, const char* path, const char* key, const char* value,
                              const char* format)
{
    if (path == nullptr || key == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (format == nullptr) {
        format = "%s=%s\n";
    }
    // The file is read only when it can be trusted: never through a link
    // (whose target another user may have chosen), never from a FIFO (which
    // would block), never from a file that another user put in a shared
    // directory. What cannot be trusted is replaced, unread, by a file that
    // holds the one entry; a link is replaced itself, its target untouched.
    struct stat st {};
    klib::UniqueFile in;
    bool replace = false;
    klib::UniqueFd fd = klib::io::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        // ELOOP: a link; ENXIO: a socket. Only these and a missing file are
        // created afresh: one that exists but cannot be read must not be
        // replaced by a single entry.
        if (errno != ENOENT && errno != ELOOP && errno != ENXIO) {
            KLIB_SET_ERR(KLIB_ERR_OPEN);
            return -1;
        }
        replace = true;
    } else {
        if (::fstat(fd.get(), &st) != 0) {
            KLIB_SET_ERR(KLIB_ERR_STAT);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            KLIB_SET_ERR(KLIB_ERR_OPEN);
            return -1;
        }
        replace = !S_ISREG(st.st_mode) || !trusted_owner(path, st);
    }
    if (replace) {
        fd.reset();
        // The new file gets what a plain create would have given it.
        mode_t mask = ::umask(0);
        ::umask(mask);
        st = {};
        st.st_mode = 0666 & ~mask;
        st.st_uid = ::geteuid();
        st.st_gid = ::getegid();
    } else {
        in.reset(::fdopen(fd.get(), "r"));
        if (!in) {
            KLIB_SET_ERR(KLIB_ERR_OPEN);
            return -1;
        }
        (void)fd.release();
    }

    if (!out.is_open() && out.open(path) != klib::AtomicFile::Status::Ok) {
        KLIB_SET_ERR(KLIB_ERR_OPEN);
        return -1;
    }

    bool written = false;
    bool lastEndsWithNewline = true;
    if (in) {
        klib::UniqueMalloc<char> line;
        klib::UniqueMalloc<char> probe;
        size_t cap = 0;
        ssize_t n;
        while ((n = klib::io::read_line(in.get(), line, cap)) >= 0) {
            lastEndsWithNewline = n == 0 || line.get()[n - 1] == '\n';
            probe.reset(static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1)));
            if (probe.get() == nullptr) {
                KLIB_SET_ERR(KLIB_ERR_NO_MEMORY);
                return -1;
            }
            std::memcpy(probe.get(), line.get(), static_cast<size_t>(n) + 1);
            if ((*key != '\0' && std::strstr(line.get(), key) == nullptr) ||
                KLIBCFileLineKeyMatch(probe.get(), key) == 0) {
                if (std::fwrite(line.get(), 1, static_cast<size_t>(n), out.stream()) != static_cast<size_t>(n)) {
                    KLIB_SET_ERR(KLIB_ERR_WRITE);
                    return -1;
                }
                continue;
            }
            if (written || value == nullptr) {
                continue;  // later occurrences of the key are dropped
            }
            // The key text exactly as it stood, up to the '=' that ends it.
            size_t keyEnd = std::strspn(line.get(), "=");
            keyEnd += std::strcspn(line.get() + keyEnd, "=");
            std::string keyText(line.get(), keyEnd);
            if (!keyText.empty() && keyText.back() == '\n') {
                keyText.pop_back();
            }
            if (write_entry(out.stream(), format, keyText.c_str(), value) != 0) {
                KLIB_SET_ERR(KLIB_ERR_WRITE);
                return -1;
            }
            written = true;
        }
        if (std::ferror(in.get()) != 0) {
            KLIB_SET_ERR(KLIB_ERR_WRITE);
            return -1;
        }
    }
    if (!written && value != nullptr) {
        if (!lastEndsWithNewline && std::fputc('\n', out.stream()) == EOF) {
            KLIB_SET_ERR(KLIB_ERR_WRITE);
            return -1;
        }
        if (write_entry(out.stream(), format, key, value) != 0) {
            KLIB_SET_ERR(KLIB_ERR_WRITE);
            return -1;
        }
    }
    klib::AtomicFile::Status s = out.commit(&st);
    if (s != klib::AtomicFile::Status::Ok) {
        KLIB_SET_ERR(status_error(s));
        return -1;
    }
    return 1;
}

int KLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format)
{
    if (value == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    klib::AtomicFile out;
    return klib::file::set_key_value(out, path, key, value, format);
}
