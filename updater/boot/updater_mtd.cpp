// The MTD flash update: plan the images against the FIS directory, back up
// every mapped partition, erase, write and read back each image with
// retries, record it in the FIS directory; and the rollback from the backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <klib/mtd.h>
#include <klib/proc.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/updater.h"
#include "updater/updater_progress.h"

KestFisEntry* gFisTable = nullptr;
int gFisCount = 0;
uint32_t gEraseBlockSize = 0;

namespace {

constexpr const char* kBackupDir = "b@ckup";
constexpr const char* kImageBuffer = "/tmp/imgbuff.tmp";
constexpr uint32_t kEraseChunk = 0x80000;
constexpr int kAttempts = 3;

// Progress of the writing: total work, done work, erase work.
int64_t gTotal = 0;
int64_t gDone = 0;
int64_t gErased = 0;

std::string gPatchDir;

void report()
{
    int value = gTotal == 0 ? 60 : static_cast<int>(60 + gDone * 40 / gTotal);
    UPDTSetProgress(UPDT_STAGE_BOOT, value);
}

std::string entry_name(const KestFisEntry& e)
{
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

void fill_written(PATCH_INFO& row, const KestFisEntry& e, int& nblock)
{
    row.start = e.flash_base;
    row.size = e.size;
    nblock = static_cast<int>((row.datalen + gEraseBlockSize - 1) / gEraseBlockSize);
    row.balance = static_cast<int32_t>(row.size / gEraseBlockSize) - nblock;
    row.adjust = 0;
    row.fneedupdate = 1;
}

void fill_kept(PATCH_INFO& row, const KestFisEntry& e, int& nblock)
{
    row.start = e.flash_base;
    row.size = e.size;
    row.datalen = e.data_length;
    nblock = 0;
    row.balance = static_cast<int32_t>(row.size / gEraseBlockSize) -
                  static_cast<int32_t>((e.data_length + gEraseBlockSize - 1) / gEraseBlockSize);
    row.adjust = 0;
    row.fneedupdate = 0;
}

// Copies `from` into the image buffer in /tmp, created afresh (never
// through whatever stood at that name), then pads it with 0xFF to `size`.
bool padded_copy(const std::string& from, long long size)
{
    ::unlink(kImageBuffer);
    klib::UniqueFd in = klib::io::open_fd(from.c_str(), O_RDONLY);
    klib::UniqueFd out = klib::io::open_fd(kImageBuffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, 0600);
    if (!in || !out) {
        KLOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", from.c_str(), 1);
        return false;
    }
    std::vector<char> buf(65536);
    long long written = 0;
    for (;;) {
        ssize_t n = klib::io::read_full(in.get(), buf.data(), buf.size());
        if (n < 0 || (n > 0 && klib::io::write_all(out.get(), buf.data(), static_cast<size_t>(n)) != 0)) {
            KLOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", from.c_str(), 1);
            return false;
        }
        if (n == 0) {
            break;
        }
        written += n;
    }
    std::vector<char> pad(65536, static_cast<char>(0xFF));
    while (written < size) {
        size_t n = static_cast<size_t>(std::min<long long>(size - written, static_cast<long long>(pad.size())));
        if (klib::io::write_all(out.get(), pad.data(), n) != 0) {
            KLOG("fail to open %s", kImageBuffer);
            return false;
        }
        written += static_cast<long long>(n);
    }
    return out.close() == 0;
}

// Whether the boot loader image differs from the one in flash (compared
// padded with 0xFF to the flash partition's size). A checksum that cannot
// be computed leaves the boot loader as it is.
bool bootloader_differs(const std::string& image)
{
    char flashSum[16];
    char flashSize[16];
    char device[32];
    std::snprintf(device, sizeof device, "%s%d", "/dev/mtd", 0);
    if (UPDTGetCksum(device, flashSum, flashSize) != 0) {
        return false;
    }
    if (!padded_copy(image, std::atoll(flashSize))) {
        ::unlink(kImageBuffer);
        return true;
    }
    char imageSum[16];
    char imageSize[16];
    bool differs = UPDTGetCksum(kImageBuffer, imageSum, imageSize) == 0 && std::strcmp(imageSum, flashSum) != 0;
    ::unlink(kImageBuffer);
    return differs;
}

}  // namespace

void UPDTFreeFisTable()
{
    std::free(gFisTable);
    gFisTable = nullptr;
    gFisCount = 0;
}

int UPDTGetCksum(const char* path, char (&cksum)[16], char (&size)[16])
{
    FILE* out = KLIBCProcPopen("/usr/bin/cksum", "r", path, nullptr);
    if (out == nullptr) {
        ::syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    int rc = 0;
    if (std::fscanf(out, "%15s", cksum) != 1) {
        KLOG("Fail to get checksum, err=%m");
        rc = -1;
    } else if (std::fscanf(out, "%15s", size) != 1) {
        KLOG("Fail to get file size, err=%m");
        rc = -1;
    }
    char rest[256];
    while (std::fgets(rest, sizeof rest, out) != nullptr) {
    }
    int status = KLIBCProcPclose(out);
    // A tool that failed has printed nothing to rely on.
    return rc == 0 && status == 0 ? 0 : -1;
}

int UPDTInitPatchInfo(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0) {
        return 0;
    }
    const char* fisDevice = SzUPDTGetDeviceByName("FIS directory");
    KestMtdInfo info{};
    if (fisDevice == nullptr || KESTMTDGetDeviceInfo(fisDevice, &info, sizeof info) != 0) {
        KLOG_FN("fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        KLOG_FN("gEraseBlockSize == 0");
        return -1;
    }
    // The writer erases at most 512 KiB per request: a larger erase block
    // can never be written, so the plan stops here, before the backup and
    // before any erase (and so before a rollback that would rewrite the
    // whole flash for nothing).
    if (gEraseBlockSize > kEraseChunk) {
        KLOG_AT("UPDTInitPatchInfo", "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return -1;
    }
    uint32_t fisStart = 0;
    uint32_t fisSize = 0;
    uint32_t bootStart = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = entry_name(entries[i]);
        if (::strcasecmp(name.c_str(), "FIS directory") == 0) {
            fisStart = entries[i].flash_base;
            fisSize = entries[i].size;
        } else if (::strcasecmp(name.c_str(), "RedBoot") == 0) {
            bootStart = entries[i].flash_base;
        }
    }
    if (fisSize == 0 || fisStart <= bootStart) {
        KLOG_FN("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(fisStart),
                static_cast<unsigned long>(bootStart), static_cast<unsigned long>(fisSize));
        KLOG_FN("flashsize == 0");
        return -1;
    }
    uint32_t flashSize = fisStart + fisSize - bootStart;
    if (flashSize == 0) {
        KLOG_FN("flashsize == 0");
        return -1;
    }
    KLOG("flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    long long total = 0;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        PATCH_INFO& row = gPatchInfo[i];
        int idx = GetIdxByName(row.part, entries, count);
        if (idx < 0) {
            KLOG_FN("get idx of partition %d [%s] fail", i, row.part);
            return -1;
        }
        const KestFisEntry& e = entries[idx];
        std::string file = gPatchDir + "/" + row.file;
        int nblock = 0;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            KLOG_FN("file [%s] not included in the patch package ", row.file);
            fill_kept(row, e, nblock);
        } else {
            row.datalen = st.st_size;
            if (std::strcmp(row.file, "RedBoot.msys") != 0 || bootloader_differs(file)) {
                fill_written(row, e, nblock);
            } else {
                KLOG("Skipping %s due to the checksum matches the given MTD or one of white list checksums", row.file);
                fill_kept(row, e, nblock);
            }
        }
        KLOG("PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
             "fneedupdate[%d]",
             row.part, row.file, row.start, static_cast<int>(row.size), static_cast<unsigned long>(row.datalen), nblock,
             row.balance, row.fneedupdate);
        total += nblock;
    }
    if (total > flashSize / gEraseBlockSize) {
        KLOG_FN("the binary size exceeds flash size limit(total = %d)", static_cast<int>(total));
        return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(PATCH_INFO* rows, int count)
{
    for (int i = 0; i < count; ++i) {
        while (rows[i].balance < 0) {
            int donor = 0;
            for (int j = 1; j < count; ++j) {
                if (j != i && UPDTIsFixedPartition(rows[j].part) == 0 && rows[j].balance > rows[donor].balance) {
                    donor = j;
                }
            }
            if (rows[donor].balance <= 0 || donor == i) {
                KLOG_FN("negative balance");
                return -1;
            }
            --rows[donor].adjust;
            --rows[donor].balance;
            ++rows[i].adjust;
            ++rows[i].balance;
        }
    }
    int64_t carry = 0;
    for (int i = 0; i < count; ++i) {
        PATCH_INFO& row = rows[i];
        if (UPDTIsFixedPartition(row.part) == 1) {
            continue;
        }
        if (carry != 0 || row.adjust != 0) {
            row.start = static_cast<uint32_t>(row.start + carry * gEraseBlockSize);
            row.size = static_cast<uint32_t>(row.size + static_cast<int64_t>(row.adjust) * gEraseBlockSize);
            row.fneedupdate = 1;
            carry += row.adjust;
        }
    }
    return 0;
}

int UPDTBackupOldPartition(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    std::string dir = gPatchDir + "/" + kBackupDir;
    KLOG("szCmd=[/bin/rm -rf %s; /bin/mkdir -p %s]", dir.c_str(), dir.c_str());
    const char* const rm[] = {"/bin/rm", "-rf", "--", dir.c_str(), nullptr};
    const char* const mkdir[] = {"/bin/mkdir", "-p", "--", dir.c_str(), nullptr};
    if (UPDTExecuteArgv(rm) != 0 || UPDTExecuteArgv(mkdir) != 0) {
        return -1;
    }
    for (int j = 0; j < count; ++j) {
        std::string name = entry_name(entries[j]);
        const char* device = SzUPDTGetDeviceByName(name.c_str());
        if (device == nullptr) {
            continue;
        }
        std::string in = std::string("if=") + device;
        std::string out = "of=" + dir + "/mtd_" + name;
        const char* const dd[] = {"/bin/dd", in.c_str(), out.c_str(), "bs=16384", nullptr};
        KLOG_FN("command=[%s]", UPDTCommandText(dd).c_str());
        if (UPDTExecuteArgv(dd) != 0) {
            return -1;
        }
        UPDTSetProgress(UPDT_STAGE_BOOT, 30 + 5 * j);
    }
    return 0;
}

int UPDTCopyFile(const char* source, const char* dest, int64_t size, size_t bufSize)
{
    if (source == nullptr || dest == nullptr || size == 0 || bufSize == 0) {
        return -1;
    }
    klib::UniqueFd in = klib::io::open_fd(source, O_RDONLY);
    if (!in) {
        KLOG_AT("UPDTCopyFile", "open [%s] error: (%d) %s.", source, errno, std::strerror(errno));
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
        ssize_t n = klib::io::retry([&] { return ::read(in.get(), buf.get(), bufSize); });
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
        gDone += n;
        report();
    }
    if (copied < size) {
        KLOG_AT("UPDTCopyFile", "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", source,
             static_cast<long>(copied), static_cast<long>(size), errno, std::strerror(errno));
    }
    return 0;
}

int UPDTVerifyFile(const char* source, const char* device, int64_t size, size_t bufSize)
{
    if (source == nullptr || device == nullptr || size == 0 || bufSize == 0) {
        return -1;
    }
    klib::UniqueFd src = klib::io::open_fd(source, O_RDONLY);
    klib::UniqueFd dev = klib::io::open_fd(device, O_RDONLY);
    if (!src || !dev) {
        KLOG_AT("UPDTVerifyFile", "open [%s] error: (%d) %s.", !src ? source : device, errno, std::strerror(errno));
        return -1;
    }
    std::vector<char> a(bufSize);
    std::vector<char> b(bufSize);
    int64_t offset = 0;
    for (;;) {
        ssize_t n = klib::io::read_full(src.get(), a.data(), bufSize);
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
        gDone += n;
        report();
    }
    if (offset < size) {
        KLOG_AT("UPDTVerifyFile", "read file [%s] only %ld bytes, %ld bytes needed: (%d) %s.", source,
             static_cast<long>(offset), static_cast<long>(size), errno, std::strerror(errno));
    }
    return 0;
}

namespace {

enum class Attempt { Done, Retry, Abort };

// One erase, write and verify of a row's device.
Attempt write_once(const PATCH_INFO& row, const char* device, int attempt, int64_t doneBefore)
{
    gDone = gErased + doneBefore;
    report();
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
        gDone += 5LL * kEraseChunk;
        report();
    }
    for (uint32_t at = whole; at < info.size; at += info.erasesize) {
        if (KESTMTDErasePartitionRange(fd, device, at, info.erasesize) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDErasePartitionRange() %d - %d fail", "UPDTDoPatch", static_cast<int>(at),
                     static_cast<int>(at + info.erasesize));
        }
        erased += info.erasesize;
        gDone += 5LL * info.erasesize;
        report();
    }
    holder.reset();
    if (erased != info.size) {
        ::syslog(LOG_ERR, "%s: KESTMTDErasePartition() fail", "UPDTDoPatch");
        return Attempt::Retry;
    }
    gErased += 5LL * info.size;
    std::string source = gPatchDir + "/" + row.file;
    KLOG_AT("UPDTDoPatch", "Try to Write MTD Partition(%s), [%d/%d]...", device, attempt, kAttempts);
    if (UPDTCopyFile(source.c_str(), device, row.datalen, 16384) != 0) {
        return Attempt::Retry;
    }
    KLOG_AT("UPDTDoPatch", "Try to Verify MTD Partition(%s), [%d/%d]...", device, attempt, kAttempts);
    if (UPDTVerifyFile(source.c_str(), device, row.datalen, 8192) != 0) {
        return Attempt::Retry;
    }
    return Attempt::Done;
}

KestFisUpdate fis_update(const char* name, uint32_t start, uint32_t size, uint32_t length)
{
    KestFisUpdate u{};
    std::snprintf(u.name, sizeof u.name, "%s", name);
    u.flash_base = start;
    u.size = size;
    u.data_length = length;
    return u;
}

}  // namespace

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
    gTotal = static_cast<int64_t>(7.7 * static_cast<double>(sum));
    gDone = 0;
    gErased = 0;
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
        if (KESTMTDModifyPartitionSize(device, row.start, row.size) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyPartitionSize() fail", "UPDTDoPatch");
            return -1;
        }
        Attempt outcome = Attempt::Retry;
        for (int attempt = 0; attempt < kAttempts && outcome == Attempt::Retry; ++attempt) {
            outcome = write_once(row, device, attempt, 2 * writtenBefore);
        }
        if (outcome == Attempt::Abort) {
            return -1;
        }
        if (outcome != Attempt::Done) {
            KLOG_AT("UPDTDoPatch", "Try to Update [%s] %d counts failed ...", device, kAttempts);
            return -1;
        }
        KestFisUpdate u = fis_update(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen));
        if (KESTMTDModifyFISEntry(gszDevMtdPartition, &u) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", "UPDTDoPatch");
            return -1;
        }
        ::syslog(LOG_ERR, "%s: Finish updating [%s]", "UPDTDoPatch", row.part);
        writtenBefore += row.datalen;
    }
    return 0;
}

int UPDTRollBack(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0) {
        return 0;
    }
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCH_INFO& row = gPatchInfo[i];
        if (row.fneedupdate == 0) {
            ::syslog(LOG_ERR, "%s: skip recoverying [%s]", "UPDTRollBack", row.part);
            continue;
        }
        int idx = GetIdxByName(row.part, entries, count);
        if (idx < 0) {
            KLOG_FN("get idx of partition %d [%s] fail", i, row.part);
            return -1;
        }
        const KestFisEntry& e = entries[idx];
        const char* device = SzUPDTGetDeviceByName(row.part);
        if (device == nullptr) {
            continue;
        }
        if (KESTMTDModifyPartitionSize(device, e.flash_base, e.size) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyPartitionSize() fail", "UPDTRollBack");
            return -1;
        }
        if (KESTMTDUnlock(device) != 0) {
            ::syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", device);
            return -1;
        }
        KLOG_AT("UPDTRollBack", "KESTMTDErasePartition(%s)...", device);
        if (KESTMTDErasePartition(device) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDErasePartition() fail", "UPDTRollBack");
            return -1;
        }
        std::string name = entry_name(e);
        std::string in = "if=" + gPatchDir + "/" + kBackupDir + "/mtd_" + name;
        std::string out = std::string("of=") + device;
        const char* const dd[] = {"/bin/dd", in.c_str(), out.c_str(), "bs=131072", nullptr};
        KLOG_FN("command=[%s]", UPDTCommandText(dd).c_str());
        if (UPDTExecuteArgv(dd) != 0) {
            return -1;
        }
        KestFisUpdate u = fis_update(name.c_str(), e.flash_base, e.size, e.data_length);
        if (KESTMTDModifyFISEntry(gszDevMtdPartition, &u) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", "UPDTRollBack");
            return -1;
        }
    }
    return 0;
}

UPDTMediumResult UPDTMtdUpdate(const char* patchDir, bool afterEmmc)
{
    gPatchDir = patchDir;
    int bytes = 0;
    if (KESTMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        KLOG("fail to get partition info");
        return {UPDT_ERR_PARTITION_INFO, false};
    }
    UPDTFreeFisTable();
    gFisTable = static_cast<KestFisEntry*>(std::calloc(1, static_cast<size_t>(bytes > 0 ? bytes : 1)));
    if (gFisTable == nullptr) {
        KLOG("malloc fail, errno = %d, %s", errno, std::strerror(errno));
        return {UPDT_ERR_VERIFY, false};
    }
    int count = bytes > 0 ? KESTMTDGetPartitionInfo(gszDevMtdPartition, gFisTable, bytes, &bytes) : 0;
    if (count < 0) {
        KLOG("fail to get partition info");
        UPDTFreeFisTable();
        return {UPDT_ERR_PARTITION_INFO, false};
    }
    gFisCount = count;
    KLOG("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        KLOG("[%s]  0x%08X  0x%08X  0x%08X\n", entry_name(gFisTable[i]).c_str(), gFisTable[i].flash_base,
             gFisTable[i].size, gFisTable[i].data_length);
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 60 : 10);
    if (UPDTInitPatchInfo(gFisTable, gFisCount) != 0) {
        KLOG("fail to initialize patch info ");
        return {UPDT_ERR_PATCH_INFO, false};
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 70 : 20);
    if (!gRunSettings.groupUpdate && UPDTBackupOldPartition(gFisTable, gFisCount) != 0) {
        KLOG("fail to backup old patch info ");
        return {UPDT_ERR_BACKUP_IMAGES, false};
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 80 : 60);
    if (UPDTDoPatch(gFisTable, gFisCount) != 0) {
        KLOG("fail to patch new binaries!!");
        return {UPDT_ERR_PATCH_MTD, true};
    }
    return {0, false};
}
