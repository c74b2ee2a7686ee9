// What the files of the MTD flash update share: the one state of the
// update in this process, and the steps one of them takes for another.
// updater_mtd.cpp reads the flash's table and runs the update;
// updater_mtd_backup.cpp keeps the backup and its record of what was
// changed; updater_mtd_write.cpp writes the images; updater_mtd_rollback.cpp
// puts the backup back. Only these four include this header.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <klib/mtd.h>

#include "updater/boot/boot.h"

namespace updt::mtd {

// The physical extents an update has begun to change, each line synced
// before the change: "<base> <size> <partition>", in hexadecimal, the
// extent the partition has while it is changed ("FIS directory" for the
// first entry request).
inline constexpr const char* kJournal = "touched";
inline constexpr const char* kFisDirectory = "FIS directory";
inline constexpr uint32_t kEraseChunk = 0x80000;
inline constexpr int kAttempts = 3;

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

// Progress of the writing: total work, done work, erase work.
struct Progress {
    int64_t total = 0;
    int64_t done = 0;
    int64_t erased = 0;
};

// The MTD update of this process. The entry points take it from
// this_run() and pass it down; nothing below them reaches it otherwise.
struct Run {
    std::string patchDir;
    BackupRecord record;
    // The FIS directory as this run found it on the flash (empty when it
    // could not be read): on a resumed run, what the interrupted run left.
    std::vector<KestFisEntry> foundDirectory;
    Progress progress;
};
Run& this_run();

// Readings of the FIS table (updater_mtd.cpp).
std::string entry_name(const KestFisEntry& e);
// The FIS entry named `name`, or null.
const KestFisEntry* fis_entry_of(const char* name, const KestFisEntry* entries, int count);
std::string join(const std::vector<std::string>& names);
bool overlaps(uint64_t base1, uint64_t size1, uint64_t base2, uint64_t size2);

// The backup and its record (updater_mtd_backup.cpp).
std::string copy_name(const std::string& partition);
// The copy's path, for the log lines and the checksum tool.
std::string backup_file(const std::string& partition);
bool was_touched(const Run& run, const std::string& part);
// Records, durably and before the first change, that `part` is about to be
// changed where it lies now (`base`, `size`): a rollback after any
// interruption restores every partition of before that shares a block with
// it.
bool journal_touch(Run& run, const char* part, uint32_t base, uint32_t size);
// Takes up the flash backup of the run's record. True when the backup is
// kept (it checks), or when there is none to keep and nothing was changed
// (a new one is then taken). False, with the record marked damaged, when
// the flash was changed and its backup does not check: nothing may be
// written over it, and nothing restored from it.
bool take_up_record(Run& run, bool mayGoForward);

// The writing (updater_mtd_write.cpp).
KestFisUpdate fis_update(const char* name, uint32_t start, uint32_t size, uint32_t length);

// The rollback (updater_mtd_rollback.cpp).
// Puts one partition back as the backup recorded it: geometry, content
// (checked by read-back) and FIS entry, with the forward write's attempts.
bool restore_row(Run& run, const KestFisEntry& e, const char* device);
// Whether the directory found on the flash names every partition the kept
// table names: an entry request cut after the erase leaves it without them.
bool directory_is_sound(const Run& run);

}  // namespace updt::mtd
