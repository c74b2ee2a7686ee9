/*
 * Samples a file cheaply: it sums up to four bytes at one offset and reports that offset, the sum
 * and the size. A negative *offset asks for a random position. Devices and FIFOs get fixed values
 * by type and are never opened, an empty file gets a fixed sum, and a link gets its offset as the
 * sum.
 */
#include <klib/cksum.h>
#include <klib/error.h>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "core/io.hpp"

namespace {

uint64_t random_value()
{
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        v = static_cast<uint64_t>(::getpid()) * 2654435761U ^ static_cast<uint64_t>(::time(nullptr));
    }
    return v;
}

}  // namespace

uint32_t KLIBCCksumSample(const char* path, int64_t* offset, int64_t* sum, int64_t* size)
{
    struct stat st {};
    if (path == nullptr || offset == nullptr || sum == nullptr || size == nullptr || ::lstat(path, &st) != 0) {
        return KLIB_ERR_STAT;
    }
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        *size = 0;
        *offset = S_ISBLK(st.st_mode) ? 117 : S_ISCHR(st.st_mode) ? 130 : 51;
        *sum = S_ISBLK(st.st_mode) ? 2552 : S_ISCHR(st.st_mode) ? 1814 : 1824;
        return 0;
    }
    const int64_t len = st.st_size;
    *size = len;
    // Handled before the random choice, which takes a remainder by len.
    if (len == 0) {
        *offset = 0;
        *sum = 2767;
        return 0;
    }
    int64_t off = *offset < 0 ? static_cast<int64_t>(random_value() % static_cast<uint64_t>(len)) : *offset - len;
    if (off < 0) {
        return KLIB_ERR_OUT_OF_RANGE;
    }
    if (S_ISLNK(st.st_mode)) {
        *offset = off;
        *sum = off;
        return 0;
    }
    klib::UniqueFd fd = klib::io::open_fd(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        return KLIB_ERR_OPEN;
    }
    // Fewer than four bytes are left at off, so it moves back: with len 10, off 8 becomes 4 and
    // bytes 4 to 7 are read; with len 5, off 3 becomes 1.
    if (off + 3 >= len) {
        if (off <= 3) {
            off = len >= 4 ? len - 4 : 0;
        } else {
            off -= 4;
        }
    }
    if (::lseek(fd.get(), off, SEEK_SET) != off) {
        return KLIB_ERR_SEEK;
    }
    unsigned char bytes[4] = {};
    size_t want = len < 4 ? static_cast<size_t>(len) : 4;
    if (klib::io::read_full(fd.get(), bytes, want) != static_cast<ssize_t>(want)) {
        return KLIB_ERR_READ;
    }
    *offset = off;
    *sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return 0;
}
