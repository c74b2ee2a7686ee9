// The MTD flash update: plan the images against the FIS directory, back up
// every mapped partition, erase, write and read back each image with
// retries, record it in the FIS directory; and the rollback from the backup.
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


#include <klib/file.h>
#include <klib/mtd.h>
#include <klib/proc.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_plan.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"

KestFisEntry* gFisTable = nullptr;
int gFisCount = 0;

namespace {

// Written last, synced: its presence says every partition copy beside it is
// complete and on disk, and records the FIS directory they were taken from.
constexpr const char* kManifest = "manifest";
// The physical extents an update has begun to change, each line synced
// before the change: "<base> <size> <partition>", in hexadecimal, the
// extent the partition has while it is changed ("FIS directory" for the
// first entry request).
constexpr const char* kJournal = "touched";
constexpr const char* kManifestHeader = "kest-mtd-backup 1";
constexpr const char* kImageBuffer = "imgbuff.tmp";
constexpr const char* kFisDirectory = "FIS directory";
constexpr uint32_t kEraseChunk = 0x80000;
constexpr int kAttempts = 3;

// Progress of the writing: total work, done work, erase work.
int64_t gTotal = 0;
int64_t gDone = 0;
int64_t gErased = 0;

std::string gPatchDir;

// A physical extent of the flash that an update changed, or began to.
struct Extent {
    std::string name;
    uint32_t base;
    uint32_t size;
};

// The backup of the flash this update works from: taken by this run, or
// kept from an earlier run that did not finish.
struct BackupRecord {
    bool active = false;
    bool kept = false;
    std::vector<Extent> touched;
    // Each copy's length and CRC, as the manifest records them.
    std::map<std::string, std::pair<int64_t, uint32_t>> sums;
    // The backup does not check over a changed flash: the update is
    // finished from the patch's own images, with nothing to restore from.
    bool forward = false;
};
BackupRecord gRecord;

// The FIS directory as this run found it on the flash (empty when it could
// not be read): on a resumed run, what the interrupted run left.
std::vector<KestFisEntry> gFoundDirectory;

void report()
{
    int value = gTotal == 0 ? 60 : static_cast<int>(60 + gDone * 40 / gTotal);
    UPDTSetProgress(UPDT_STAGE_BOOT, value);
}

std::string entry_name(const KestFisEntry& e)
{
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

std::string copy_name(const std::string& partition)
{
    return "mtd_" + partition;
}

// The copy's path, for the log lines and the checksum tool.
std::string backup_file(const std::string& partition)
{
    return UPDTRecordPath(copy_name(partition).c_str());
}

bool was_touched(const std::string& part)
{
    for (const Extent& t : gRecord.touched) {
        if (::strcasecmp(t.name.c_str(), part.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool copy_crc(const std::string& partition, uint32_t& crc, int64_t& bytes)
{
    return UPDTRecordFileCrc(copy_name(partition).c_str(), &crc, &bytes);
}

std::string hex_name(const KestFisEntry& e)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : std::string_view(e.name, sizeof e.name)) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool unhex_name(const char* text, KestFisEntry& e)
{
    if (std::strlen(text) != 2 * sizeof e.name) {
        return false;
    }
    for (size_t i = 0; i < sizeof e.name; ++i) {
        unsigned v = 0;
        if (std::sscanf(text + 2 * i, "%2x", &v) != 1) {
            return false;
        }
        e.name[i] = static_cast<char>(v);
    }
    return true;
}

// Marks the backup complete: the table it was taken from, and for each
// partition copy its length and CRC, so that a later run can trust it.
bool write_manifest(const KestFisEntry* entries, int count)
{
    std::string text = std::string(kManifestHeader) + "\n";
    for (int j = 0; j < count; ++j) {
        const KestFisEntry& e = entries[j];
        std::string name = entry_name(e);
        long long bytes = -1;
        uint32_t crc = 0;
        if (SzUPDTGetDeviceByName(name.c_str()) != nullptr) {
            int64_t n = 0;
            if (!copy_crc(name, crc, n)) {
                return false;
            }
            bytes = n;
            gRecord.sums[name] = {n, crc};
        }
        char line[256];
        std::snprintf(line, sizeof line, "%08x %08x %08x %lld %08x %s\n", e.flash_base, e.size, e.data_length, bytes,
                      crc, hex_name(e).c_str());
        text += line;
    }
    return UPDTRecordWrite(kManifest, text) == 0;
}

// The extents the record says an update began to change.
std::vector<Extent> journal_extents()
{
    std::vector<Extent> out;
    std::optional<std::vector<std::string>> lines = UPDTRecordLines(kJournal);
    if (!lines) {
        // A journal that cannot be read may name any change.
        out.push_back({kJournal, 0, 0xFFFFFFFFu});
        return out;
    }
    for (const std::string& line : *lines) {
        Extent e{};
        int used = 0;
        if (std::sscanf(line.c_str(), "%8x %8x %n", &e.base, &e.size, &used) == 2 && used > 0 &&
            static_cast<size_t>(used) < line.size()) {
            e.name = line.substr(static_cast<size_t>(used));
            out.push_back(e);
        } else {
            // A line that cannot be read still names a change: the whole
            // flash counts as touched, so that nothing is left out.
            out.push_back({line, 0, 0xFFFFFFFFu});
        }
    }
    return out;
}

// The complete backup an earlier run left behind, with the FIS table it was
// taken from. False (logged with `why`) when there is none or any part of
// it does not check.
bool load_backup(std::vector<KestFisEntry>& entries, std::string& why)
{
    std::vector<std::string> lines = UPDTRecordLines(kManifest).value_or(std::vector<std::string>{});
    if (lines.empty() || lines[0] != kManifestHeader) {
        why = "it has no complete manifest";
        return false;
    }
    entries.clear();
    for (size_t i = 1; i < lines.size(); ++i) {
        KestFisEntry e{};
        long long bytes = 0;
        uint32_t crc = 0;
        char name[64] = {};
        char extra = 0;
        if (std::sscanf(lines[i].c_str(), "%8x %8x %8x %lld %8x %40s %c", &e.flash_base, &e.size, &e.data_length,
                        &bytes, &crc, name, &extra) != 6 ||
            !unhex_name(name, e) || entries.size() >= 256) {
            why = "its manifest has a bad line";
            return false;
        }
        std::string n = entry_name(e);
        if (SzUPDTGetDeviceByName(n.c_str()) != nullptr) {
            uint32_t have = 0;
            int64_t length = 0;
            if (!copy_crc(n, have, length) || length != bytes || have != crc) {
                why = "the copy of [" + n + "] does not check";
                return false;
            }
            gRecord.sums[n] = {bytes, crc};
        }
        entries.push_back(e);
    }
    if (entries.empty() || UPDTValidateFisTable(entries.data(), static_cast<int>(entries.size())) != 0) {
        why = "its FIS table is not valid";
        return false;
    }
    return true;
}

// Records, durably and before the first change, that `part` is about to be
// changed where it lies now (`base`, `size`): a rollback after any
// interruption restores every partition of before that shares a block with
// it.
bool journal_touch(const char* part, uint32_t base, uint32_t size)
{
    if (!gRecord.active) {
        return true;
    }
    for (const Extent& t : gRecord.touched) {
        if (::strcasecmp(t.name.c_str(), part) == 0 && t.base == base && t.size == size) {
            return true;
        }
    }
    char line[128];
    std::snprintf(line, sizeof line, "%08x %08x %s", base, size, part);
    if (UPDTRecordMediumChanging() != 0 || UPDTRecordAppend(kJournal, line) != 0) {
        return false;
    }
    gRecord.touched.push_back({part, base, size});
    return true;
}

// Removes the partition copies, the manifest and the journal an unfinished
// backup left in the record. False when one of them stays.
bool remove_copies(const KestFisEntry* entries, int count)
{
    klib::AtomicFile::remove_stale_at(UPDTRecordFd(), {kManifest});
    std::vector<std::string> names = {kManifest, kJournal};
    for (int j = 0; j < count; ++j) {
        names.push_back(copy_name(entry_name(entries[j])));
    }
    for (const std::string& n : names) {
        if (UPDTRecordRemove(n.c_str()) != 0) {
            KLOG_FN("fail to remove %s, errno=%d", UPDTRecordPath(n.c_str()).c_str(), errno);
            return false;
        }
    }
    return true;
}

// Copies `from` into the image buffer in the run's private work directory,
// then pads it with 0xFF to `size`.
bool padded_copy(const std::string& from, long long size, const char* buffer)
{
    ::unlink(buffer);
    klib::UniqueFd in = klib::io::open_fd(from.c_str(), O_RDONLY);
    klib::UniqueFd out = klib::io::open_fd(buffer, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND, 0600);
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
            KLOG("fail to open %s", buffer);
            return false;
        }
        written += static_cast<long long>(n);
    }
    return out.close() == 0;
}

// Whether the boot loader image differs from `current` (the boot loader in
// flash, or its copy in a kept backup), compared padded with 0xFF to its
// size. A comparison that cannot be made leaves the boot loader as it is.
bool bootloader_differs(const std::string& image, const char* current)
{
    char flashSum[16];
    char flashSize[16];
    if (UPDTGetCksum(current, flashSum, flashSize) != 0) {
        return false;
    }
    char buffer[4096];
    if (KLIBCFileWorkPath(kImageBuffer, buffer, sizeof buffer) != 0) {
        KLOG("fail to open %s", kImageBuffer);
        return false;
    }
    if (!padded_copy(image, std::atoll(flashSize), buffer)) {
        ::unlink(buffer);
        return false;
    }
    char imageSum[16];
    char imageSize[16];
    bool differs = UPDTGetCksum(buffer, imageSum, imageSize) == 0 && std::strcmp(imageSum, flashSum) != 0;
    ::unlink(buffer);
    return differs;
}

}  // namespace

void UPDTFreeFisTable()
{
    std::free(gFisTable);
    gFisTable = nullptr;
    gFisCount = 0;
}

int UPDTReadCksum(FILE* out, char (&cksum)[16], char (&size)[16])
{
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
    return rc;
}

int UPDTGetCksum(const char* path, char (&cksum)[16], char (&size)[16])
{
    FILE* out = KLIBCProcPopen("/usr/bin/cksum", "r", path, nullptr);
    if (out == nullptr) {
        ::syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    int rc = UPDTReadCksum(out, cksum, size);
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
    // The boot loader is compared with the one the flash held before this
    // update began: after an interrupted run that is the kept copy, so the
    // rerun plans exactly what the first run planned.
    char flashBootloader[32];
    std::snprintf(flashBootloader, sizeof flashBootloader, "%s%d", "/dev/mtd", 0);
    std::string keptBootloader = backup_file("RedBoot");
    const char* currentBootloader = gRecord.kept ? keptBootloader.c_str() : flashBootloader;

    UPDTRowSource sources[5] = {};
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCH_INFO& row = gPatchInfo[i];
        std::string file = gPatchDir + "/" + row.file;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            KLOG_FN("file [%s] not included in the patch package ", row.file);
            continue;
        }
        sources[i].present = true;
        sources[i].bytes = st.st_size;
        // With no backup to fall back on, a boot loader the record says was
        // changed is written whatever its checksum says.
        sources[i].write = std::strcmp(row.file, "RedBoot.msys") != 0 || (gRecord.forward && was_touched(row.part)) ||
                           bootloader_differs(file, currentBootloader);
        if (!sources[i].write) {
            KLOG("Skipping %s due to the checksum matches the given MTD or one of white list checksums", row.file);
        }
    }
    return UPDTPlanRows(gPatchInfo, gPatchInfoCount, entries, count, sources);
}

int UPDTBackupOldPartition(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    gRecord = {};
    // The backup lives in the run's record, which is made first; what an
    // earlier copy left there is not a backup (it has no manifest) and goes.
    if (UPDTRecordBegin() != 0 || !remove_copies(entries, count)) {
        return -1;
    }
    std::string dir = UPDTRecordDir();
    KLOG("backing up the flash partitions into %s", dir.c_str());
    for (int j = 0; j < count; ++j) {
        std::string name = entry_name(entries[j]);
        const char* device = SzUPDTGetDeviceByName(name.c_str());
        if (device == nullptr) {
            continue;
        }
        // dd writes the copy into a file made in the record's own directory,
        // never through a name: only root can see or change it.
        std::string in = std::string("if=") + device;
        const char* const dd[] = {"/bin/dd", in.c_str(), "bs=16384", nullptr};
        KLOG_FN("command=[/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384]", device, UPDTRecordVolume(),
                UPDT_RECORD_DIR, name.c_str());
        klib::UniqueFd copy = UPDTRecordCreateFile(copy_name(name).c_str());
        if (!copy) {
            KLOG_FN("fail to create %s, errno=%d", backup_file(name).c_str(), errno);
            return -1;
        }
        int rc = UPDTRunArgvTo(dd, copy.get());
        if (rc != 0) {
            KLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                 (UPDTCommandText(dd) + " of=" + backup_file(name)).c_str(), rc);
            return -1;
        }
        if (::fsync(copy.get()) != 0 || copy.close() != 0) {
            KLOG_FN("fail to sync %s, errno=%d", backup_file(name).c_str(), errno);
            return -1;
        }
        UPDTSetProgress(UPDT_STAGE_BOOT, 30 + 5 * j);
    }
    if (::fsync(UPDTRecordFd()) != 0 || !write_manifest(entries, count)) {
        KLOG_FN("fail to complete the backup in %s, errno=%d", dir.c_str(), errno);
        return -1;
    }
    gRecord.active = true;
    return 0;
}

namespace {

// The image is written and verified from the one descriptor it was opened
// as, from its start: what is verified is what was written.
int copy_from(int in, const char* source, const char* dest, int64_t size, size_t bufSize)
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
        gDone += n;
        report();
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

int verify_from(int src, const char* source, const char* device, int64_t size, size_t bufSize)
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
        gDone += n;
        report();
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

}  // namespace

int UPDTCopyFile(const char* source, const char* dest, int64_t size, size_t bufSize)
{
    if (source == nullptr || dest == nullptr || size == 0 || bufSize == 0) {
        return -1;
    }
    klib::UniqueFd in = open_image(source, "UPDTCopyFile");
    return in ? copy_from(in.get(), source, dest, size, bufSize) : -1;
}

int UPDTVerifyFile(const char* source, const char* device, int64_t size, size_t bufSize)
{
    if (source == nullptr || device == nullptr || size == 0 || bufSize == 0) {
        return -1;
    }
    klib::UniqueFd in = open_image(source, "UPDTVerifyFile");
    return in ? verify_from(in.get(), source, device, size, bufSize) : -1;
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
    klib::UniqueFd image = open_image(source.c_str(), "UPDTCopyFile");
    if (!image || copy_from(image.get(), source.c_str(), device, row.datalen, 16384) != 0) {
        return Attempt::Retry;
    }
    KLOG_AT("UPDTDoPatch", "Try to Verify MTD Partition(%s), [%d/%d]...", device, attempt, kAttempts);
    if (verify_from(image.get(), source.c_str(), device, row.datalen, 8192) != 0) {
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

// Whether the device holds the backup copy open as `copy` at its start,
// read back through the device as the boot loader will read it.
bool device_matches(int copy, const char* device)
{
    klib::UniqueFd dev = klib::io::open_fd(device, O_RDONLY);
    if (copy < 0 || !dev || ::lseek(copy, 0, SEEK_SET) != 0) {
        return false;
    }
    std::vector<char> a(1 << 16);
    std::vector<char> b(1 << 16);
    for (;;) {
        ssize_t n = klib::io::read_full(copy, a.data(), a.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (klib::io::read_full(dev.get(), b.data(), static_cast<size_t>(n)) != n ||
            std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) {
            return false;
        }
    }
}

// The FIS entry named `name`, or null.
const KestFisEntry* fis_entry_of(const char* name, const KestFisEntry* entries, int count)
{
    for (int j = 0; j < count; ++j) {
        if (::strcasecmp(entry_name(entries[j]).c_str(), name) == 0) {
            return &entries[j];
        }
    }
    return nullptr;
}

// The record's copy of `partition`, open at its start, when its length and
// CRC are what the manifest recorded; invalid (logged) otherwise.
klib::UniqueFd open_checked_copy(const std::string& partition)
{
    klib::UniqueFd copy = UPDTRecordOpenFile(copy_name(partition).c_str());
    if (!copy) {
        KLOG_AT("UPDTRollBack", "open [%s] error: (%d) %s.", backup_file(partition).c_str(), errno,
                std::strerror(errno));
        return copy;
    }
    auto sum = gRecord.sums.find(partition);
    uint32_t crc = 0;
    int64_t total = 0;
    if (sum == gRecord.sums.end() || !UPDTRecordFdCrc(copy.get(), &crc, &total) || total != sum->second.first ||
        crc != sum->second.second || ::lseek(copy.get(), 0, SEEK_SET) != 0) {
        KLOG_AT("UPDTRollBack", "the copy %s does not check: [%s] is not touched", backup_file(partition).c_str(),
                partition.c_str());
        copy.reset();
    }
    return copy;
}

// Whether the device of `e` has the geometry and content of its copy, read
// back without changing anything.
bool partition_as_kept(const KestFisEntry& e, const char* device)
{
    KestMtdInfo info{};
    klib::UniqueFd copy = UPDTRecordOpenFile(copy_name(entry_name(e)).c_str());
    return KESTMTDGetDeviceInfo(device, &info, sizeof info) == 0 && info.size == e.size &&
           device_matches(copy.get(), device);
}

// Puts one partition back as the backup recorded it: geometry, content
// (checked by read-back) and FIS entry, with the forward write's attempts.
bool restore_row(const KestFisEntry& e, const char* device)
{
    std::string name = entry_name(e);
    // The copy is opened and checked before the partition is erased: a copy
    // that is missing or damaged must never turn into an erased partition.
    klib::UniqueFd copy = open_checked_copy(name);
    if (!copy) {
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (KESTMTDModifyPartitionSize(device, e.flash_base, e.size) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyPartitionSize() fail", "UPDTRollBack");
            continue;
        }
        if (KESTMTDUnlock(device) != 0) {
            ::syslog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", device);
            continue;
        }
        KLOG_AT("UPDTRollBack", "KESTMTDErasePartition(%s)...", device);
        if (KESTMTDErasePartition(device) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDErasePartition() fail", "UPDTRollBack");
            continue;
        }
        // dd reads the checked copy through its descriptor, from its start.
        if (::lseek(copy.get(), 0, SEEK_SET) != 0) {
            KLOG_AT("UPDTRollBack", "read file [%s] error: (%d) %s.", backup_file(name).c_str(), errno,
                    std::strerror(errno));
            return false;
        }
        std::string out = std::string("of=") + device;
        const char* const dd[] = {"/bin/dd", out.c_str(), "bs=131072", nullptr};
        KLOG_FN("command=[/bin/dd if=\"%s/%s/mtd_%s\" of=\"%s\" bs=131072]", UPDTRecordVolume(),
                UPDT_RECORD_DIR, name.c_str(), device);
        int rc = UPDTRunArgvFrom(dd, copy.get());
        if (rc != 0) {
            KLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                 (UPDTCommandText(dd) + " if=" + backup_file(name)).c_str(), rc);
            continue;
        }
        // Read back against the copy that was checked and written.
        if (!device_matches(copy.get(), device)) {
            KLOG_AT("UPDTRollBack", "compare file [%s] vs [%s] error, [%d/%d]", backup_file(name).c_str(), device,
                    attempt, kAttempts);
            continue;
        }
        // The entry request of a rollback can tear the directory as that of
        // an update can: a rollback cut there must find it recorded.
        const KestFisEntry* fis = fis_entry_of(kFisDirectory, gFisTable, gFisCount);
        if (fis != nullptr && !journal_touch(kFisDirectory, fis->flash_base, fis->size)) {
            return false;
        }
        KestFisUpdate u = fis_update(name.c_str(), e.flash_base, e.size, e.data_length);
        if (KESTMTDModifyFISEntry(gszDevMtdPartition, &u) != 0) {
            ::syslog(LOG_ERR, "%s: KESTMTDModifyFISEntry() fail", "UPDTRollBack");
            continue;
        }
        return true;
    }
    return false;
}

std::string join(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

bool overlaps(uint64_t base1, uint64_t size1, uint64_t base2, uint64_t size2)
{
    return size1 > 0 && size2 > 0 && base1 < base2 + size2 && base2 < base1 + size1;
}

// Whether the partition that lay at `e` before the update shares a block
// with anything the update changed: a partition grown into its neighbour's
// space erased the neighbour's first blocks, whatever its name.
bool physically_touched(const KestFisEntry& e, const KestFisEntry* entries, int count)
{
    for (const Extent& t : gRecord.touched) {
        if (::strcasecmp(t.name.c_str(), entry_name(e).c_str()) == 0 ||
            overlaps(e.flash_base, e.size, t.base, t.size)) {
            return true;
        }
        // Where the changed partition lay before counts as well.
        for (int j = 0; j < count; ++j) {
            if (::strcasecmp(entry_name(entries[j]).c_str(), t.name.c_str()) == 0 &&
                overlaps(e.flash_base, e.size, entries[j].flash_base, entries[j].size)) {
                return true;
            }
        }
    }
    return false;
}

// Whether the directory found on the flash names every partition the kept
// table names: an entry request cut after the erase leaves it without them.
bool directory_is_sound()
{
    for (int j = 0; j < gFisCount; ++j) {
        if (fis_entry_of(entry_name(gFisTable[j]).c_str(), gFoundDirectory.data(),
                         static_cast<int>(gFoundDirectory.size())) == nullptr) {
            return false;
        }
    }
    return true;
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
    const KestFisEntry* fis = fis_entry_of(kFisDirectory, entries, count);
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
        if (!journal_touch(row.part, row.start, row.size)) {
            return -1;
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
        // An entry request rewrites the directory's block: cut short, it can
        // leave the whole directory erased.
        if (fis != nullptr && !journal_touch(kFisDirectory, fis->flash_base, fis->size)) {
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
    if (gRecord.forward) {
        KLOG_FN("the flash backup does not check: the flash is left as the update wrote it, for a rerun to finish");
        return -1;
    }
    // Every partition of before that shares a block with what an update
    // changed is put back, by where it lay, not by name; the others already
    // hold what the backup holds, and erasing them again would only put them
    // at risk. The FIS directory goes first: the entries of the others are
    // rewritten through it.
    std::vector<int> order;
    for (int i = 0; i < gPatchInfoCount; ++i) {
        if (std::strcmp(gPatchInfo[i].part, kFisDirectory) == 0) {
            order.insert(order.begin(), i);
        } else {
            order.push_back(i);
        }
    }
    std::vector<std::string> restored;
    std::vector<std::string> failed;
    for (int i : order) {
        const PATCH_INFO& row = gPatchInfo[i];
        int idx = GetIdxByName(row.part, entries, count);
        if (idx < 0) {
            KLOG_FN("get idx of partition %d [%s] fail", i, row.part);
            if (was_touched(row.part)) {
                failed.emplace_back(row.part);
            }
            continue;
        }
        if (!physically_touched(entries[idx], entries, count)) {
            ::syslog(LOG_ERR, "%s: skip recoverying [%s]", "UPDTRollBack", row.part);
            continue;
        }
        const char* device = SzUPDTGetDeviceByName(row.part);
        if (device == nullptr) {
            failed.emplace_back(row.part);
            continue;
        }
        (restore_row(entries[idx], device) ? restored : failed).emplace_back(row.part);
    }
    // Before the rollback counts as done, every partition of the kept table
    // is read back against its copy: whatever the journal missed (a change
    // it could not record, a journal short of a line) is put back too. The
    // FIS directory comes first, as above.
    std::vector<int> kept;
    for (int j = 0; j < count; ++j) {
        bool fis = ::strcasecmp(entry_name(entries[j]).c_str(), kFisDirectory) == 0;
        kept.insert(fis ? kept.begin() : kept.end(), j);
    }
    for (int j : kept) {
        std::string name = entry_name(entries[j]);
        const char* device = SzUPDTGetDeviceByName(name.c_str());
        auto done = [&](const std::vector<std::string>& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const std::string& n) { return ::strcasecmp(n.c_str(), name.c_str()) == 0; });
        };
        if (device == nullptr || done(failed) || partition_as_kept(entries[j], device)) {
            continue;
        }
        KLOG_FN("[%s] differs from its copy: restoring it", name.c_str());
        std::vector<std::string>& list = restore_row(entries[j], device) ? restored : failed;
        if (!done(list)) {
            list.push_back(name);
        }
    }
    KLOG_FN("restored partitions [%s], partitions not restored [%s]", join(restored).c_str(), join(failed).c_str());
    return failed.empty() ? 0 : -1;
}

bool UPDTMtdRestoreNeedsMap()
{
    return gFisTable == nullptr && UPDTRecordExists(kJournal);
}

namespace {

// Makes `kept` the table the update works from: the flash as it was
// before the record's first change.
bool use_kept_table(const std::vector<KestFisEntry>& kept)
{
    auto* table = static_cast<KestFisEntry*>(std::calloc(kept.size(), sizeof(KestFisEntry)));
    if (table == nullptr) {
        KLOG("malloc fail, errno = %d, %s", errno, std::strerror(errno));
        return false;
    }
    std::memcpy(table, kept.data(), kept.size() * sizeof(KestFisEntry));
    UPDTFreeFisTable();
    gFisTable = table;
    gFisCount = static_cast<int>(kept.size());
    return true;
}

// Takes up the flash backup of the run's record. True when the backup is
// kept (it checks), or when there is none to keep and nothing was changed
// (a new one is then taken). False, with the record marked damaged, when
// the flash was changed and its backup does not check: nothing may be
// written over it, and nothing restored from it.
// Whether an update whose backup does not check can still be finished
// from the patch's own images: the FIS directory on the flash is whole and
// valid, and every partition a recorded change reached is one the patch
// carries an image for (the FIS directory aside, which the update rewrites
// entry by entry). Otherwise (`why` set) only support can recover it.
bool can_finish_forward(const std::vector<Extent>& touched, std::string& why)
{
    if (gFoundDirectory.empty() ||
        UPDTValidateFisTable(gFoundDirectory.data(), static_cast<int>(gFoundDirectory.size())) != 0) {
        why = "the FIS directory on the flash is not whole";
        return false;
    }
    for (const Extent& t : touched) {
        for (const KestFisEntry& e : gFoundDirectory) {
            std::string name = entry_name(e);
            bool reached = ::strcasecmp(name.c_str(), t.name.c_str()) == 0 || overlaps(e.flash_base, e.size, t.base, t.size);
            if (!reached || ::strcasecmp(name.c_str(), kFisDirectory) == 0) {
                continue;
            }
            const PATCH_INFO* row = nullptr;
            for (int i = 0; i < gPatchInfoCount; ++i) {
                if (::strcasecmp(gPatchInfo[i].part, name.c_str()) == 0) {
                    row = &gPatchInfo[i];
                }
            }
            if (row == nullptr || !klib::io::exists(gPatchDir + "/" + row->file)) {
                why = "the patch carries no image for [" + name + "], which the update changed";
                return false;
            }
        }
    }
    return true;
}

bool take_up_record(bool mayGoForward)
{
    std::vector<Extent> touched = journal_extents();
    std::vector<KestFisEntry> kept;
    std::string why;
    if (load_backup(kept, why)) {
        if (!use_kept_table(kept)) {
            return false;
        }
        gRecord.active = true;
        gRecord.kept = true;
        gRecord.touched = touched;
        std::vector<std::string> names;
        for (const Extent& t : touched) {
            names.push_back(t.name);
        }
        KLOG("keeping the flash backup of an unfinished update in %s (changed partitions: [%s])",
             UPDTRecordDir().c_str(), join(names).c_str());
        return true;
    }
    if (!touched.empty()) {
        std::string stop;
        if (mayGoForward && can_finish_forward(touched, stop)) {
            KLOG("the flash was changed and its backup does not check (%s): the update is finished from the "
                 "patch's own images, with no backup to restore from",
                 why.c_str());
            gRecord.active = true;
            gRecord.forward = true;
            gRecord.touched = touched;
            return true;
        }
        UPDTRecordSetDamaged(("the flash was changed and its backup does not check: " + why +
                              (stop.empty() ? "" : "; " + stop))
                                 .c_str());
        return false;
    }
    if (UPDTRecordExists(kManifest)) {
        KLOG("taking the flash backup again: the one of an earlier run was never used (%s)", why.c_str());
    }
    return true;
}

}  // namespace

int UPDTMtdRestorePrepare(const char* patchDir)
{
    if (gFisTable != nullptr) {
        return 0;
    }
    gPatchDir = patchDir;
    gRecord = {};
    return take_up_record(false) ? 0 : -1;
}

int UPDTMtdRestoreRecorded(const char* patchDir)
{
    if (gFisTable == nullptr) {
        // The boot stage of this run did not get to the flash: the table
        // and the changed extents come from the record alone.
        gPatchDir = patchDir;
        gRecord = {};
        if (!take_up_record(false)) {
            return -1;
        }
        if (gRecord.touched.empty()) {
            return 0;
        }
    }
    if (gRecord.touched.empty()) {
        return 0;
    }
    return UPDTRollBack(gFisTable, gFisCount);
}

UPDTMediumResult UPDTMtdUpdate(const char* patchDir, bool afterEmmc)
{
    gPatchDir = patchDir;
    gRecord = {};
    // With an unfinished run recorded, the directory may be torn: the kept
    // table stands in for it.
    int count = -1;
    int bytes = 0;
    UPDTFreeFisTable();
    if (KESTMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) >= 0) {
        gFisTable = static_cast<KestFisEntry*>(std::calloc(1, static_cast<size_t>(bytes > 0 ? bytes : 1)));
        if (gFisTable == nullptr) {
            KLOG("malloc fail, errno = %d, %s", errno, std::strerror(errno));
            return {UPDT_ERR_VERIFY, false};
        }
        count = bytes > 0 ? KESTMTDGetPartitionInfo(gszDevMtdPartition, gFisTable, bytes, &bytes) : 0;
    }
    if (count < 0 && !UPDTRecordActive()) {
        KLOG("fail to get partition info");
        UPDTFreeFisTable();
        return {UPDT_ERR_PARTITION_INFO, false};
    }
    gFisCount = count < 0 ? 0 : count;
    gFoundDirectory.assign(gFisTable, gFisTable + gFisCount);
    KLOG("number of partitions = [%d]", gFisCount);
    for (int i = 0; i < gFisCount; ++i) {
        KLOG("[%s]  0x%08X  0x%08X  0x%08X\n", entry_name(gFisTable[i]).c_str(), gFisTable[i].flash_base,
             gFisTable[i].size, gFisTable[i].data_length);
    }
    // A complete backup left by an earlier run is the record of the flash
    // before that run touched it: it is kept, and the update is planned from
    // the FIS table it was taken from, not from the directory as the
    // interrupted run left it (which may describe overlapping partitions, or
    // nothing at all). Without one, the directory must be sound.
    if (!gRunSettings.groupUpdate && UPDTRecordActive() && !take_up_record(true)) {
        KLOG("fail to backup old patch info ");
        return {UPDT_ERR_BACKUP_IMAGES, false};
    }
    if (!gRecord.kept && (gFisTable == nullptr || count < 0 || UPDTValidateFisTable(gFisTable, gFisCount) != 0)) {
        KLOG("fail to get partition info");
        UPDTFreeFisTable();
        return {UPDT_ERR_PARTITION_INFO, false};
    }
    // With partitions already changed by the interrupted run, any failure
    // from here on must restore them.
    const bool mustRestore = !gRecord.touched.empty();
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 60 : 10);
    if (UPDTInitPatchInfo(gFisTable, gFisCount) != 0) {
        KLOG("fail to initialize patch info ");
        return {UPDT_ERR_PATCH_INFO, mustRestore};
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 70 : 20);
    if (!gRunSettings.groupUpdate && !gRecord.kept && !gRecord.forward &&
        UPDTBackupOldPartition(gFisTable, gFisCount) != 0) {
        KLOG("fail to backup old patch info ");
        return {UPDT_ERR_BACKUP_IMAGES, false};
    }
    // An entry request of the interrupted run may have been cut after the
    // directory's block was erased: the directory is put back whole before
    // any entry is rewritten through it. A sound one is left as it is: each
    // erase of the directory is a moment the appliance could not boot.
    if (gRecord.kept && was_touched(kFisDirectory) && !directory_is_sound()) {
        const KestFisEntry* fis = fis_entry_of(kFisDirectory, gFisTable, gFisCount);
        const char* device = SzUPDTGetDeviceByName(kFisDirectory);
        if (fis == nullptr || device == nullptr || !restore_row(*fis, device)) {
            KLOG("fail to patch new binaries!!");
            return {UPDT_ERR_PATCH_MTD, true};
        }
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 80 : 60);
    if (UPDTDoPatch(gFisTable, gFisCount) != 0) {
        KLOG("fail to patch new binaries!!");
        // Without a backup nothing can be restored: the record stays for a
        // rerun to finish the update.
        return {gRecord.forward ? UPDT_ERR_BACKUP_IMAGES : UPDT_ERR_PATCH_MTD, true};
    }
    return {0, false};
}
