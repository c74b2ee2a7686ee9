// The MTD flash update: the FIS directory read from the flash, or the table
// of an earlier run's kept backup standing in for it, the plan of the
// images against it, then the backup (updater_mtd_backup.cpp) and the
// writing (updater_mtd_write.cpp); the rollback from the backup is in
// updater_mtd_rollback.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <klib/file.h>
#include <klib/mtd.h>
#include <klib/proc.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_internal.h"
#include "updater/boot/updater_mtd_plan.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"
#include "updater/shared/updater_settings.h"

KestFisEntry* gFisTable = nullptr;
int gFisCount = 0;

namespace updt::mtd {

Run& this_run()
{
    // One per process, as the FIS table is: every run of the update in it
    // works from the same record.
    static Run run;
    return run;
}

std::string entry_name(const KestFisEntry& e)
{
    return std::string(e.name, strnlen(e.name, sizeof e.name));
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

namespace {

constexpr const char* kImageBuffer = "imgbuff.tmp";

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

}  // namespace updt::mtd

namespace mtd = updt::mtd;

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
    mtd::Run& run = mtd::this_run();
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
    if (gEraseBlockSize > mtd::kEraseChunk) {
        KLOG_AT("UPDTInitPatchInfo", "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return -1;
    }
    // The boot loader is compared with the one the flash held before this
    // update began: after an interrupted run that is the kept copy, so the
    // rerun plans exactly what the first run planned.
    char flashBootloader[32];
    std::snprintf(flashBootloader, sizeof flashBootloader, "%s%d", "/dev/mtd", 0);
    std::string keptBootloader = mtd::backup_file("RedBoot");
    const char* currentBootloader = run.record.kept ? keptBootloader.c_str() : flashBootloader;

    UPDTRowSource sources[5] = {};
    for (int i = 0; i < gPatchInfoCount; ++i) {
        const PATCH_INFO& row = gPatchInfo[i];
        std::string file = run.patchDir + "/" + row.file;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            KLOG_FN("file [%s] not included in the patch package ", row.file);
            continue;
        }
        sources[i].present = true;
        sources[i].bytes = st.st_size;
        // With no backup to fall back on, a boot loader the record says was
        // changed is written whatever its checksum says.
        sources[i].write = std::strcmp(row.file, "RedBoot.msys") != 0 ||
                           (run.record.forward && mtd::was_touched(run, row.part)) ||
                           mtd::bootloader_differs(file, currentBootloader);
        if (!sources[i].write) {
            KLOG("Skipping %s due to the checksum matches the given MTD or one of white list checksums", row.file);
        }
    }
    return UPDTPlanRows(gPatchInfo, gPatchInfoCount, entries, count, sources);
}

UPDTMediumResult UPDTMtdUpdate(const char* patchDir, bool afterEmmc)
{
    mtd::Run& run = mtd::this_run();
    run.patchDir = patchDir;
    run.record = {};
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
    run.foundDirectory.assign(gFisTable, gFisTable + gFisCount);
    KLOG("number of partitions = [%d]", gFisCount);
    for (int i = 0; i < gFisCount; ++i) {
        KLOG("[%s]  0x%08X  0x%08X  0x%08X\n", mtd::entry_name(gFisTable[i]).c_str(), gFisTable[i].flash_base,
             gFisTable[i].size, gFisTable[i].data_length);
    }
    // A complete backup left by an earlier run is the record of the flash
    // before that run touched it: it is kept, and the update is planned from
    // the FIS table it was taken from, not from the directory as the
    // interrupted run left it (which may describe overlapping partitions, or
    // nothing at all). Without one, the directory must be sound.
    if (!gRunSettings.groupUpdate && UPDTRecordActive() && !mtd::take_up_record(run, true)) {
        KLOG("fail to backup old patch info ");
        return {UPDT_ERR_BACKUP_IMAGES, false};
    }
    if (!run.record.kept && (gFisTable == nullptr || count < 0 || UPDTValidateFisTable(gFisTable, gFisCount) != 0)) {
        KLOG("fail to get partition info");
        UPDTFreeFisTable();
        return {UPDT_ERR_PARTITION_INFO, false};
    }
    // With partitions already changed by the interrupted run, any failure
    // from here on must restore them.
    const bool mustRestore = !run.record.touched.empty();
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 60 : 10);
    if (UPDTInitPatchInfo(gFisTable, gFisCount) != 0) {
        KLOG("fail to initialize patch info ");
        return {UPDT_ERR_PATCH_INFO, mustRestore};
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 70 : 20);
    if (!gRunSettings.groupUpdate && !run.record.kept && !run.record.forward &&
        UPDTBackupOldPartition(gFisTable, gFisCount) != 0) {
        KLOG("fail to backup old patch info ");
        return {UPDT_ERR_BACKUP_IMAGES, false};
    }
    // An entry request of the interrupted run may have been cut after the
    // directory's block was erased: the directory is put back whole before
    // any entry is rewritten through it. A sound one is left as it is: each
    // erase of the directory is a moment the appliance could not boot.
    if (run.record.kept && mtd::was_touched(run, mtd::kFisDirectory) && !mtd::directory_is_sound(run)) {
        const KestFisEntry* fis = mtd::fis_entry_of(mtd::kFisDirectory, gFisTable, gFisCount);
        const char* device = SzUPDTGetDeviceByName(mtd::kFisDirectory);
        if (fis == nullptr || device == nullptr || !mtd::restore_row(run, *fis, device)) {
            KLOG("fail to patch new binaries!!");
            return {UPDT_ERR_PATCH_MTD, true};
        }
    }
    UPDTSetProgress(UPDT_STAGE_BOOT, afterEmmc ? 80 : 60);
    if (UPDTDoPatch(gFisTable, gFisCount) != 0) {
        KLOG("fail to patch new binaries!!");
        // Without a backup nothing can be restored: the record stays for a
        // rerun to finish the update.
        return {run.record.forward ? UPDT_ERR_BACKUP_IMAGES : UPDT_ERR_PATCH_MTD, true};
    }
    return {0, false};
}
