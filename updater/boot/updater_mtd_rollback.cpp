// The rollback of the MTD flash from the backup in the run's record: every
// partition of before that an update changed, or that shares a block with
// what it changed, erased and written again from its checked copy, read
// back, and its FIS entry restored; for this run's update, or for the one
// an unfinished earlier run recorded.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <klib/mtd.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_internal.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_record.h"

namespace updt::mtd {

namespace {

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

// The record's copy of `partition`, open at its start, when its length and
// CRC are what the manifest recorded; invalid (logged) otherwise.
klib::UniqueFd open_checked_copy(const Run& run, const std::string& partition)
{
    klib::UniqueFd copy = UPDTRecordOpenFile(copy_name(partition).c_str());
    if (!copy) {
        KLOG_AT("UPDTRollBack", "open [%s] error: (%d) %s.", backup_file(partition).c_str(), errno,
                std::strerror(errno));
        return copy;
    }
    auto sum = run.record.sums.find(partition);
    uint32_t crc = 0;
    int64_t total = 0;
    if (sum == run.record.sums.end() || !UPDTRecordFdCrc(copy.get(), &crc, &total) || total != sum->second.first ||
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

// Whether the partition that lay at `e` before the update shares a block
// with anything the update changed: a partition grown into its neighbour's
// space erased the neighbour's first blocks, whatever its name.
bool physically_touched(const Run& run, const KestFisEntry& e, const KestFisEntry* entries, int count)
{
    for (const Extent& t : run.record.touched) {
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

}  // namespace

bool restore_row(Run& run, const KestFisEntry& e, const char* device)
{
    std::string name = entry_name(e);
    // The copy is opened and checked before the partition is erased: a copy
    // that is missing or damaged must never turn into an erased partition.
    klib::UniqueFd copy = open_checked_copy(run, name);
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
        if (fis != nullptr && !journal_touch(run, kFisDirectory, fis->flash_base, fis->size)) {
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

bool directory_is_sound(const Run& run)
{
    for (int j = 0; j < gFisCount; ++j) {
        if (fis_entry_of(entry_name(gFisTable[j]).c_str(), run.foundDirectory.data(),
                         static_cast<int>(run.foundDirectory.size())) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace updt::mtd

namespace mtd = updt::mtd;

int UPDTRollBack(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    if (gPatchInfoCount <= 0) {
        return 0;
    }
    mtd::Run& run = mtd::this_run();
    if (run.record.forward) {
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
        if (std::strcmp(gPatchInfo[i].part, mtd::kFisDirectory) == 0) {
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
            if (mtd::was_touched(run, row.part)) {
                failed.emplace_back(row.part);
            }
            continue;
        }
        if (!mtd::physically_touched(run, entries[idx], entries, count)) {
            ::syslog(LOG_ERR, "%s: skip recoverying [%s]", "UPDTRollBack", row.part);
            continue;
        }
        const char* device = SzUPDTGetDeviceByName(row.part);
        if (device == nullptr) {
            failed.emplace_back(row.part);
            continue;
        }
        (mtd::restore_row(run, entries[idx], device) ? restored : failed).emplace_back(row.part);
    }
    // Before the rollback counts as done, every partition of the kept table
    // is read back against its copy: whatever the journal missed (a change
    // it could not record, a journal short of a line) is put back too. The
    // FIS directory comes first, as above.
    std::vector<int> kept;
    for (int j = 0; j < count; ++j) {
        bool fis = ::strcasecmp(mtd::entry_name(entries[j]).c_str(), mtd::kFisDirectory) == 0;
        kept.insert(fis ? kept.begin() : kept.end(), j);
    }
    for (int j : kept) {
        std::string name = mtd::entry_name(entries[j]);
        const char* device = SzUPDTGetDeviceByName(name.c_str());
        auto done = [&](const std::vector<std::string>& list) {
            return std::any_of(list.begin(), list.end(),
                               [&](const std::string& n) { return ::strcasecmp(n.c_str(), name.c_str()) == 0; });
        };
        if (device == nullptr || done(failed) || mtd::partition_as_kept(entries[j], device)) {
            continue;
        }
        KLOG_FN("[%s] differs from its copy: restoring it", name.c_str());
        std::vector<std::string>& list = mtd::restore_row(run, entries[j], device) ? restored : failed;
        if (!done(list)) {
            list.push_back(name);
        }
    }
    KLOG_FN("restored partitions [%s], partitions not restored [%s]", mtd::join(restored).c_str(),
            mtd::join(failed).c_str());
    return failed.empty() ? 0 : -1;
}

bool UPDTMtdRestoreNeedsMap()
{
    return gFisTable == nullptr && UPDTRecordExists(mtd::kJournal);
}

int UPDTMtdRestorePrepare(const char* patchDir)
{
    if (gFisTable != nullptr) {
        return 0;
    }
    mtd::Run& run = mtd::this_run();
    run.patchDir = patchDir;
    run.record = {};
    return mtd::take_up_record(run, false) ? 0 : -1;
}

int UPDTMtdRestoreRecorded(const char* patchDir)
{
    mtd::Run& run = mtd::this_run();
    if (gFisTable == nullptr) {
        // The boot stage of this run did not get to the flash: the table
        // and the changed extents come from the record alone.
        run.patchDir = patchDir;
        run.record = {};
        if (!mtd::take_up_record(run, false)) {
            return -1;
        }
        if (run.record.touched.empty()) {
            return 0;
        }
    }
    if (run.record.touched.empty()) {
        return 0;
    }
    return UPDTRollBack(gFisTable, gFisCount);
}
