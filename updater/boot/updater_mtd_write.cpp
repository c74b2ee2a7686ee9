// The writing of the MTD flash: each image is erased, written and read
// back on its partition, with retries, and only then recorded in the FIS
// directory; each extent is journalled in the record before it changes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <klib/mtd.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_internal.h"
#include "updater/shared/updater_progress.h"

namespace updt::mtd {

namespace {

void report(const Run& run)
{
    int value = run.progress.total == 0 ? 60 : static_cast<int>(60 + run.progress.done * 40 / run.progress.total);
    UPDTSetProgress(UPDT_STAGE_BOOT, value);
}

// The image is written and verified from the one descriptor it was opened
// as, from its start: what is verified is what was written.
int copy_from(Run& run, int in, const char* source, const char* dest, int64_t size, size_t bufSize)
{
    if (::lseek(in, 0, SEEK_SET) != 0) {
        KLOG_AT("UPDTCopyFile", "read file [%s] error: (%d) %s.", source, errno, std::strerror(errno));
        return -1;
    }
    klib::UniqueFd out = klib::io::open_fd(dest, O_WRONLY);
    if (!out) {
        KLOG_AT("UPDTCopyFile", "open [%s] error: (%d) %s.", dest, errno, std::strerror(errno));
        return -1;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[bufSize]);
    if (!buf) {
        KLOG_AT("UPDTCopyFile", "malloc [%zd] fail: (%d) %s.", bufSize, errno, std::strerror(errno));
        return -1;
    }
    int64_t copied = 0;
    for (;;) {
        errno = 0;
        ssize_t n = klib::io::retry([&] { return ::read(in, buf.get(), bufSize); });
        if (n < 0) {
            KLOG_AT("UPDTCopyFile", "read file [%s] error: (%d) %s.", source, errno, std::strerror(errno));
            return -1;
        }
        if (n == 0) {
            break;
        }
        ssize_t w = klib::io::retry([&] { return ::write(out.get(), buf.get(), static_cast<size_t>(n)); });
        if (w != n) {
            KLOG_AT("UPDTCopyFile", "write file [%s] error: (%d) %s.", dest, errno, std::strerror(errno));
            return -1;
        }
        copied += n;
        run.progress.done += n;
        report(run);
    }
    // The FIS entry will record `size` bytes: fewer written would leave it
    // describing data that is not there.
    if (copied < size) {
        KLOG_AT("UPDTCopyFile", "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", source,
                static_cast<long>(copied), static_cast<long>(size), errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

int verify_from(Run& run, int src, const char* source, const char* device, int64_t size, size_t bufSize)
{
    if (::lseek(src, 0, SEEK_SET) != 0) {
        KLOG_AT("UPDTVerifyFile", "read file [%s] error: (%d) %s.", source, errno, std::strerror(errno));
        return -1;
    }
    klib::UniqueFd dev = klib::io::open_fd(device, O_RDONLY);
    if (!dev) {
        KLOG_AT("UPDTVerifyFile", "open [%s] error: (%d) %s.", device, errno, std::strerror(errno));
        return -1;
    }
    std::vector<char> a(bufSize);
    std::vector<char> b(bufSize);
    int64_t offset = 0;
    for (;;) {
        ssize_t n = klib::io::read_full(src, a.data(), bufSize);
        if (n < 0) {
            KLOG_AT("UPDTVerifyFile", "read file [%s] error: (%d) %s.", source, errno, std::strerror(errno));
            return -1;
        }
        if (n == 0) {
            break;
        }
        ssize_t m = klib::io::read_full(dev.get(), b.data(), static_cast<size_t>(n));
        if (m != n) {
            KLOG_AT("UPDTVerifyFile", "read file [%s] error: (%d) %s.", device, errno, std::strerror(errno));
            return -1;
        }
        if (std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) {
            KLOG_AT("UPDTVerifyFile", "compare file [%s] vs [%s] error at offset 0x%ld", source, device,
                    static_cast<long>(offset));
            return -1;
        }
        offset += n;
        run.progress.done += n;
        report(run);
    }
    if (offset < size) {
        KLOG_AT("UPDTVerifyFile", "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", source,
                static_cast<long>(offset), static_cast<long>(size), errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

// The image, for reading, never through a link.
klib::UniqueFd open_image(const char* source, const char* who)
{
    klib::UniqueFd in = klib::io::open_fd(source, O_RDONLY | O_NOFOLLOW);
    if (!in) {
        KLOG_AT(who, "open [%s] error: (%d) %s.", source, errno, std::strerror(errno));
    }
    return in;
}

enum class Attempt { Done, Retry, Abort };

// One erase, write and verify of a row's device.
Attempt write_once(Run& run, const PATCH_INFO& row, const char* device, int attempt, int64_t doneBefore)
{
    run.progress.done = run.progress.erased + doneBefore;
    report(run);
    if (KESTMTDUnlock(device) != 0) {
        ::syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", device);
        return Attempt::Retry;
    }
    KLOG_AT("UPDTDoPatch", "Try to Erase MTD Partition(%s), [%d/%d]...", device, attempt, kAttempts);
    KestMtdInfo info{};
    if (KESTMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
        ::syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        KLOG_AT("UPDTDoPatch", "Try to Update [%s] %d counts failed ...", device, attempt);
        return Attempt::Abort;
    }
    if (info.erasesize > kEraseChunk) {
        KLOG_AT("UPDTDoPatch", "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        KLOG_AT("UPDTDoPatch", "Try to Update [%s] %d counts failed ...", device, attempt);
        return Attempt::Abort;
    }
    uint32_t rest = info.size % kEraseChunk;
    if (info.erasesize == 0 || rest % info.erasesize != 0) {
        ::syslog(LOG_ERR, "%s: KESTMTDErasePartition() fail, Erase MTD rest of size fail !!", "UPDTDoPatch");
        return Attempt::Retry;
    }
    int fd = KESTMTDOpenPartition(device, O_RDWR);
    if (fd < 0) {
        return Attempt::Abort;
    }
    klib::UniqueFd holder(fd);
    uint32_t erased = 0;
    uint32_t whole = info.size - rest;
    for (uint32_t at = 0; at < whole; at += kEraseChunk) {
        if (KESTMTDErasePartitionRange(fd, device, at, kEraseChunk) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", static_cast<int>(at),
                     static_cast<int>(at + kEraseChunk));
        }
        erased += kEraseChunk;
        run.progress.done += 5LL * kEraseChunk;
        report(run);
    }
    for (uint32_t at = whole; at < info.size; at += info.erasesize) {
        if (KESTMTDErasePartitionRange(fd, device, at, info.erasesize) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", static_cast<int>(at),
                     static_cast<int>(at + info.erasesize));
        }
        erased += info.erasesize;
        run.progress.done += 5LL * info.erasesize;
        report(run);
    }
    holder.reset();
    if (erased != info.size) {
        ::syslog(LOG_ERR, "%s: KESTMTDErasePartition() fail", "UPDTDoPatch");
        return Attempt::Retry;
    }
    run.progress.erased += 5LL * info.size;
    std::string source = run.patchDir + "/" + row.file;
    KLOG_AT("UPDTDoPatch", "Try to Write MTD Partition(%s), [%d/%d]...", device, attempt, kAttempts);
    klib::UniqueFd image = open_image(source.c_str(), "UPDTCopyFile");
    if (!image || copy_from(run, image.get(), source.c_str(), device, row.datalen, 16384) != 0) {
        return Attempt::Retry;
    }
    KLOG_AT("UPDTDoPatch", "Try to Verify MTD Partition(%s), [%d/%d]...", device, attempt, kAttempts);
    if (verify_from(run, image.get(), source.c_str(), device, row.datalen, 8192) != 0) {
        return Attempt::Retry;
    }
    return Attempt::Done;
}

}  // namespace

KestFisUpdate fis_update(const char* name, uint32_t start, uint32_t size, uint32_t length)
{
    KestFisUpdate u{};
    std::snprintf(u.name, sizeof u.name, "%s", name);
    u.flash_base = start;
    u.size = size;
    u.data_length = length;
    return u;
}

}  // namespace updt::mtd

namespace mtd = updt::mtd;

int UPDTCopyFile(const char* source, const char* dest, int64_t size, size_t bufSize)
{
    if (source == nullptr || dest == nullptr || size == 0 || bufSize == 0) {
        return -1;
    }
    klib::UniqueFd in = mtd::open_image(source, "UPDTCopyFile");
    return in ? mtd::copy_from(mtd::this_run(), in.get(), source, dest, size, bufSize) : -1;
}

int UPDTVerifyFile(const char* source, const char* device, int64_t size, size_t bufSize)
{
    if (source == nullptr || device == nullptr || size == 0 || bufSize == 0) {
        return -1;
    }
    klib::UniqueFd in = mtd::open_image(source, "UPDTVerifyFile");
    return in ? mtd::verify_from(mtd::this_run(), in.get(), source, device, size, bufSize) : -1;
}

int UPDTDoPatch(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0) {
        return 0;
    }
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].balance < 0) {
            KLOG_FN("NEED RESIZE THE PARTITION");
            if (ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount) != 0) {
                KLOG_FN("fail to resize");
                return -1;
            }
            break;
        }
    }
    int64_t sum = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (gPatchInfo[i].fneedupdate == 1) {
            sum += gPatchInfo[i].datalen;
        }
    }
    mtd::Run& run = mtd::this_run();
    run.progress.total = static_cast<int64_t>(7.7 * static_cast<double>(sum));
    run.progress.done = 0;
    run.progress.erased = 0;
    const KestFisEntry* fis = mtd::fis_entry_of(mtd::kFisDirectory, entries, count);
    int64_t writtenBefore = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        PATCH_INFO& row = gPatchInfo[i];
        if (row.fneedupdate == 0) {
            ::syslog(LOG_ERR, "%s: skip updating [%s]", "UPDTDoPatch", row.part);
            continue;
        }
        const char* device = SzUPDTGetDeviceByName(row.part);
        if (device == nullptr) {
            continue;
        }
        if (!mtd::journal_touch(run, row.part, row.start, row.size)) {
            return -1;
        }
        if (KESTMTDModifyPartitionSize(device, row.start, row.size) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyPartitionSize() fail", "UPDTDoPatch");
            return -1;
        }
        mtd::Attempt outcome = mtd::Attempt::Retry;
        for (int attempt = 0; attempt < mtd::kAttempts && outcome == mtd::Attempt::Retry; ++attempt) {
            outcome = mtd::write_once(run, row, device, attempt, 2 * writtenBefore);
        }
        if (outcome == mtd::Attempt::Abort) {
            return -1;
        }
        if (outcome != mtd::Attempt::Done) {
            KLOG_AT("UPDTDoPatch", "Try to Update [%s] %d counts failed ...", device, mtd::kAttempts);
            return -1;
        }
        // An entry request rewrites the directory's block: cut short, it can
        // leave the whole directory erased.
        if (fis != nullptr && !mtd::journal_touch(run, mtd::kFisDirectory, fis->flash_base, fis->size)) {
            return -1;
        }
        KestFisUpdate u = mtd::fis_update(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen));
        if (KESTMTDModifyFISEntry(gszDevMtdPartition, &u) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", "UPDTDoPatch");
            return -1;
        }
        ::syslog(LOG_ERR, "%s: Finish updating [%s]", "UPDTDoPatch", row.part);
        writtenBefore += row.datalen;
    }
    return 0;
}
