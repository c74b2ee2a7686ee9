// The primitives that open an MTD device, make one request and close it.
#include <klib/mtd.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/io.hpp"
#include "core/log.hpp"

namespace {

// As a macro it logs the line of the check that failed; a function would log its own line.
#define MTD_PARAM_ERROR(fn) ::syslog(LOG_ERR, "%s(%d): parameter error", fn, __LINE__)

// Logs a failed open under the caller's name and returns the empty result, which callers must test
// before using the descriptor.
klib::UniqueFd open_rw(const char* fn, const char* device)
{
    klib::UniqueFd fd = klib::io::open_fd(device, O_RDWR);
    if (!fd) {
        ::syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", fn, __LINE__, device, errno);
    }
    return fd;
}

// Fills `info` from the driver; on false the failure is already logged and the contents must not
// be used.
bool get_info(const char* fn, int fd, const char* device, KestMtdInfo& info)
{
    if (::ioctl(fd, KEST_MEMGETINFO, &info) != 0) {
        ::syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", fn, __LINE__, device, errno);
        return false;
    }
    return true;
}

}  // namespace

// The buffer may be larger than KestMtdInfo but not smaller, because the driver writes straight
// into it.
int KESTMTDGetDeviceInfo(const char* device, void* buf, size_t len)
{
    if (device == nullptr || buf == nullptr || len < sizeof(KestMtdInfo)) {
        MTD_PARAM_ERROR("KESTMTDGetDeviceInfo");
        return -1;
    }
    // All of `len` is cleared before the open, so a caller whose device does not open finds zeros
    // and not old data.
    std::memset(buf, 0, len);
    klib::UniqueFd fd = klib::io::open_fd(device, O_RDONLY);
    if (!fd) {
        ::syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", "KESTMTDGetDeviceInfo", __LINE__, errno);
        return -1;
    }
    if (::ioctl(fd.get(), KEST_MEMGETINFO, buf) != 0) {
        ::syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", "KESTMTDGetDeviceInfo", __LINE__, errno);
        return -1;
    }
    return 0;
}

// Mode 1 locks and every other value unlocks, in both cases over the whole device.
int KESTMTDILock(const char* device, int mode)
{
    if (device == nullptr) {
        MTD_PARAM_ERROR("KESTMTDILock");
        return -1;
    }
    klib::UniqueFd fd = open_rw("KESTMTDILock", device);
    KestMtdInfo info{};
    // The order matters: the info request runs only when the open succeeded.
    if (!fd || !get_info("KESTMTDILock", fd.get(), device, info)) {
        return -1;
    }
    // The range starts at 0 and takes its length from the size the driver just reported.
    KestMtdErase range{0, info.size};
    if (::ioctl(fd.get(), mode == 1 ? KEST_MEMLOCK : KEST_MEMUNLOCK, &range) != 0) {
        ::syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

// Errors are logged under the name KESTMTDILock, since that function does the work.
int KESTMTDUnlock(const char* device)
{
    return KESTMTDILock(device, 0);
}

// Erases everything from offset 0 to the size reported by the driver; for a part of the device
// there is KESTMTDErasePartitionRange.
int KESTMTDErasePartition(const char* device)
{
    if (device == nullptr) {
        MTD_PARAM_ERROR("KESTMTDErasePartition");
        return -1;
    }
    klib::UniqueFd fd = open_rw("KESTMTDErasePartition", device);
    KestMtdInfo info{};
    if (!fd || !get_info("KESTMTDErasePartition", fd.get(), device, info)) {
        return -1;
    }
    KestMtdErase range{0, info.size};
    if (::ioctl(fd.get(), KEST_MEMERASE, &range) != 0) {
        ::syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

// The caller owns the returned descriptor and must close it. O_CLOEXEC is added to whatever flags
// are given, so that programs executed later do not inherit it.
int KESTMTDOpenPartition(const char* device, int flags)
{
    if (device == nullptr) {
        MTD_PARAM_ERROR("KESTMTDOpenPartition");
        return -1;
    }
    int fd = ::open(device, flags | O_CLOEXEC);
    if (fd < 0) {
        ::syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", "KESTMTDOpenPartition", __LINE__, device,
                 errno);
    }
    return fd;
}

// Works on a descriptor the caller has opened and leaves it open. `device` serves only for the
// messages, yet it must not be null.
int KESTMTDErasePartitionRange(int fd, const char* device, uint32_t start, uint32_t length)
{
    if (device == nullptr || length == 0 || fd < 0) {
        MTD_PARAM_ERROR("KESTMTDErasePartitionRange");
        return -1;
    }
    // The size is asked for on each call, because the range is checked against it before anything
    // is erased.
    KestMtdInfo info{};
    if (!get_info("KESTMTDErasePartitionRange", fd, device, info)) {
        return -1;
    }
    // Unsigned arithmetic as the request itself uses; the sum must not wrap.
    if (start >= info.size || length > info.size || static_cast<uint64_t>(start) + length > info.size) {
        // On a 1000-byte device, start 900 with length 200 ends up here: each is below the size,
        // but the sum is 1100. Length 100 would pass, as it ends exactly at the size.
        MTD_PARAM_ERROR("KESTMTDErasePartitionRange");
        return -1;
    }
    KestMtdErase range{start, length};
    if (::ioctl(fd, KEST_MEMERASE, &range) != 0) {
        ::syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

int KESTMTDModifyPartitionSize(const char* device, uint32_t offset, uint32_t size)
{
    if (device == nullptr) {
        MTD_PARAM_ERROR("KESTMTDModifyPartitionSize");
        return -1;
    }
    klib::UniqueFd fd = open_rw("KESTMTDModifyPartitionSize", device);
    if (!fd) {
        return -1;
    }
    // Offset and size travel in one request, so the driver receives both together.
    KestMtdGeometry g{offset, size};
    if (::ioctl(fd.get(), KEST_MEMSETGEOMETRY, &g) != 0) {
        ::syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", device, errno);
        return -1;
    }
    return 0;
}

int KESTMTDModifyFISEntry(const char* device, const KestFisUpdate* entry)
{
    if (device == nullptr || entry == nullptr) {
        MTD_PARAM_ERROR("KESTMTDModifyFISEntry");
        return -1;
    }
    klib::UniqueFd fd = open_rw("KESTMTDModifyFISEntry", device);
    if (!fd) {
        return -1;
    }
    // The caller's structure goes to the driver as it is, so its layout must match what the
    // request expects.
    if (::ioctl(fd.get(), KEST_MEMSETFISENTRY, entry) != 0) {
        ::syslog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", "KESTMTDModifyFISEntry", device,
                 errno);
        return -1;
    }
    return 0;
}

// Returns the number of entries and sets `bytes` to their total size. A null buffer with capacity
// 0 only counts, so a caller can ask for the size first and then call again with a buffer. On
// failure `bytes` is left alone, though the buffer may hold some entries.
int KESTMTDGetPartitionInfo(const char* device, KestFisEntry* buf, int capacity, int* bytes)
{
    if (device == nullptr || bytes == nullptr || (buf != nullptr && capacity <= 0) || (buf == nullptr && capacity != 0)) {
        MTD_PARAM_ERROR("KESTMTDGetPartitionInfo");
        return -1;
    }
    klib::UniqueFd fd = klib::io::open_fd(device, O_RDONLY);
    if (!fd) {
        ::syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", "KESTMTDGetPartitionInfo", __LINE__, errno);
        return -1;
    }
    int n = 0;
    for (;;) {
        KestFisEntry e{};
        // Each read moves on to the next entry. A table that ends without its closing entry is
        // therefore an error, not a short result.
        ssize_t got = klib::io::read_full(fd.get(), &e, sizeof e);
        if (got != static_cast<ssize_t>(sizeof e)) {
            ::syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", "KESTMTDGetPartitionInfo", __LINE__, device,
                     errno);
            return -1;
        }
        // The cast is needed where char is signed, since the byte would otherwise compare as -1.
        // The closing entry is neither stored nor counted.
        if (static_cast<unsigned char>(e.name[0]) == 0xFF) {
            *bytes = n * static_cast<int>(sizeof e);
            return n;
        }
        if (buf != nullptr) {
            // Capacity is in bytes and is checked before the copy: with room for two entries, the
            // third (n = 2) needs three and fails.
            if (static_cast<long>(n + 1) * static_cast<long>(sizeof e) > capacity) {
                ::syslog(LOG_ERR, "%s(%d): not enough memory", "KESTMTDGetPartitionInfo", __LINE__);
                return -1;
            }
            buf[n] = e;
        }
        ++n;
    }
}
