// The backup of the MTD flash in the run's record: a copy of every mapped
// partition and the manifest that says they are complete, the journal of
// the extents an update began to change, and the taking up of what an
// earlier run that did not finish left there.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <klib/mtd.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/boot/boot.h"
#include "updater/boot/updater_mtd_internal.h"
#include "updater/boot/updater_mtd_plan.h"
#include "updater/boot/updater_mtd_table.h"
#include "updater/shared/updater_exec.h"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_record.h"

namespace updt::mtd {

namespace {

// Written last, synced: its presence says every partition copy beside it is
// complete and on disk, and records the FIS directory they were taken from.
constexpr const char* kManifest = "manifest";
constexpr const char* kManifestHeader = "kest-mtd-backup 1";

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
bool write_manifest(Run& run, const KestFisEntry* entries, int count)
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
            run.record.sums[name] = {n, crc};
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
bool load_backup(Run& run, std::vector<KestFisEntry>& entries, std::string& why)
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
            run.record.sums[n] = {bytes, crc};
        }
        entries.push_back(e);
    }
    if (entries.empty() || UPDTValidateFisTable(entries.data(), static_cast<int>(entries.size())) != 0) {
        why = "its FIS table is not valid";
        return false;
    }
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

// Whether an update whose backup does not check can still be finished
// from the patch's own images: the FIS directory on the flash is whole and
// valid, and every partition a recorded change reached is one the patch
// carries an image for (the FIS directory aside, which the update rewrites
// entry by entry). Otherwise (`why` set) only support can recover it.
bool can_finish_forward(const Run& run, const std::vector<Extent>& touched, std::string& why)
{
    if (run.foundDirectory.empty() ||
        UPDTValidateFisTable(run.foundDirectory.data(), static_cast<int>(run.foundDirectory.size())) != 0) {
        why = "the FIS directory on the flash is not whole";
        return false;
    }
    for (const Extent& t : touched) {
        for (const KestFisEntry& e : run.foundDirectory) {
            std::string name = entry_name(e);
            bool reached =
                ::strcasecmp(name.c_str(), t.name.c_str()) == 0 || overlaps(e.flash_base, e.size, t.base, t.size);
            if (!reached || ::strcasecmp(name.c_str(), kFisDirectory) == 0) {
                continue;
            }
            const PATCH_INFO* row = nullptr;
            for (int i = 0; i < gPatchInfoCount; ++i) {
                if (::strcasecmp(gPatchInfo[i].part, name.c_str()) == 0) {
                    row = &gPatchInfo[i];
                }
            }
            if (row == nullptr || !klib::io::exists(run.patchDir + "/" + row->file)) {
                why = "the patch carries no image for [" + name + "], which the update changed";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::string copy_name(const std::string& partition)
{
    return "mtd_" + partition;
}

std::string backup_file(const std::string& partition)
{
    return UPDTRecordPath(copy_name(partition).c_str());
}

bool was_touched(const Run& run, const std::string& part)
{
    for (const Extent& t : run.record.touched) {
        if (::strcasecmp(t.name.c_str(), part.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool journal_touch(Run& run, const char* part, uint32_t base, uint32_t size)
{
    if (!run.record.active) {
        return true;
    }
    for (const Extent& t : run.record.touched) {
        if (::strcasecmp(t.name.c_str(), part) == 0 && t.base == base && t.size == size) {
            return true;
        }
    }
    char line[128];
    std::snprintf(line, sizeof line, "%08x %08x %s", base, size, part);
    if (UPDTRecordMediumChanging() != 0 || UPDTRecordAppend(kJournal, line) != 0) {
        return false;
    }
    run.record.touched.push_back({part, base, size});
    return true;
}

bool take_up_record(Run& run, bool mayGoForward)
{
    std::vector<Extent> touched = journal_extents();
    std::vector<KestFisEntry> kept;
    std::string why;
    if (load_backup(run, kept, why)) {
        if (!use_kept_table(kept)) {
            return false;
        }
        run.record.active = true;
        run.record.kept = true;
        run.record.touched = touched;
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
        if (mayGoForward && can_finish_forward(run, touched, stop)) {
            KLOG("the flash was changed and its backup does not check (%s): the update is finished from the "
                 "patch's own images, with no backup to restore from",
                 why.c_str());
            run.record.active = true;
            run.record.forward = true;
            run.record.touched = touched;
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

}  // namespace updt::mtd

namespace mtd = updt::mtd;

int UPDTBackupOldPartition(const KestFisEntry* entries, int count)
{
    if (entries == nullptr || count <= 0) {
        KLOG_FN("parameter error ");
        return -1;
    }
    mtd::Run& run = mtd::this_run();
    run.record = {};
    // The backup lives in the run's record, which is made first; what an
    // earlier copy left there is not a backup (it has no manifest) and goes.
    if (UPDTRecordBegin() != 0 || !mtd::remove_copies(entries, count)) {
        return -1;
    }
    std::string dir = UPDTRecordDir();
    KLOG("backing up the flash partitions into %s", dir.c_str());
    for (int j = 0; j < count; ++j) {
        std::string name = mtd::entry_name(entries[j]);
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
        klib::UniqueFd copy = UPDTRecordCreateFile(mtd::copy_name(name).c_str());
        if (!copy) {
            KLOG_FN("fail to create %s, errno=%d", mtd::backup_file(name).c_str(), errno);
            return -1;
        }
        int rc = UPDTRunArgvTo(dd, copy.get());
        if (rc != 0) {
            KLOG("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                 (UPDTCommandText(dd) + " of=" + mtd::backup_file(name)).c_str(), rc);
            return -1;
        }
        if (::fsync(copy.get()) != 0 || copy.close() != 0) {
            KLOG_FN("fail to sync %s, errno=%d", mtd::backup_file(name).c_str(), errno);
            return -1;
        }
        UPDTSetProgress(UPDT_STAGE_BOOT, 30 + 5 * j);
    }
    if (::fsync(UPDTRecordFd()) != 0 || !mtd::write_manifest(run, entries, count)) {
        KLOG_FN("fail to complete the backup in %s, errno=%d", dir.c_str(), errno);
        return -1;
    }
    run.record.active = true;
    return 0;
}
