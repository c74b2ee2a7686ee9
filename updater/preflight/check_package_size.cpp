// The gate of the upgrade run: the version records and upgrade path, the
// model, and room on the system partition and the volumes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <klib/conf.h>
#include <klib/file.h>
#include <klib/fs.h>
#include <klib/proc.h>
#include <klib/volume.h>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/preflight/preflight.h"
#include "updater/shared/updater_mount.h"
#include "updater/shared/updater_progress.h"

namespace {

// Headroom in KiB on top of the patch's unpacked size; the system partition must hold both.
constexpr int64_t kSystemMarginKb = 10240;
// A resizable system partition is counted at the size the upgrade gives it.
constexpr int64_t kResizedSystemKb = 361431;
// A start sector, compared with that of partition 3 (or 7): at or below this value the system
// partition counts as not resizable.
constexpr unsigned long long kLastFixedLayoutStart = 1333331;
// Sizes in sectors, matched exactly. Halved they are 265041 and 136521 KiB, the capacities that
// kResizedSystemKb replaces.
constexpr int64_t kSmallLayoutSectors[] = {530082, 273042};
constexpr int kOldBuildVolumeRule = 7277;
// 100 MiB in bytes, unlike the KiB constants above, because it is compared with a volume's avail
// as it stands.
constexpr uint64_t kLunReserveBytes = 104857600;

// A message that can't be stored is just logged: the caller's result code still decides the run.
void set_message(const char* text)
{
    if (UPDTSetMessage(text) < 0) {
        KLOG("Failed to KLIBCFileSetKeyValue" KLIB_ERR_FMT, KLIB_ERR_ARGS);
    }
}

// The steps up to the network install disk check.
int check_installed(bool networkInstall, UPDTPatchVersion* rec)
{
    // The patch's VERSION is read from the working directory, so the process must already be in
    // the patch's directory when the gate runs.
    char patchDir[256];
    if (::getcwd(patchDir, sizeof patchDir) == nullptr) {
        KLOG("fail to get current directory");
        return UPDT_ERR_PATCH_VERSION;
    }
    int code = 0;
    if (UPDTGetPatchVersion(patchDir, rec, &code) != 0) {
        return code;
    }
    // This comes before the installed version is read, so lack of room is reported ahead of a
    // wrong upgrade path. A partition whose size can't be read also gives 0 and ends here.
    if (UPDTCheckSystemPartition(rec->extractsize) != 1) {
        set_message("System volume is insufficient to extract upgrade patch, please backup all files and restore "
                    "to factory default.");
        return UPDT_ERR_NO_SPACE;
    }
    UPDTSystemVersion sys{};
    // Both calls set code when they fail, and the second is skipped if the first fails, so code
    // belongs to the step that stopped the run.
    if (UPDTGetSystemVersion("/", &sys, &code) != 0 ||
        UPDTCheckUpgradePath(&sys, rec, networkInstall, false, &code) != 0) {
        return code;
    }
    if (!UPDTSameModel(sys.unique, rec->unique)) {
        return UPDT_ERR_MODEL;
    }
    // Without a network install, builds up to 7320 have already been refused by the upgrade path
    // check, so this block takes effect for network installs.
    if (sys.buildnumber <= kOldBuildVolumeRule) {
        // Twice the package size, in KiB. to_size caps the size at 2^40, so the doubling can't
        // overflow.
        int64_t need = 2 * rec->packageextractsize;
        switch (UPDTVolumeSpaceRule("CheckPackageSize", need)) {
        case UPDTSpace::Room:
            break;
        case UPDTSpace::NoRoom: {
            char text[256];
            std::snprintf(text, sizeof text,
                          "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
                          "available.",
                          static_cast<double>(need / 1024 + 1));
            set_message(text);
            return UPDT_ERR_NO_SPACE;
        }
        // A failed enumeration stops the run with the same code as a lack of room, but stores no
        // message.
        case UPDTSpace::Error:
            return UPDT_ERR_NO_SPACE;
        }
    }
    if (!networkInstall) {
        return 0;
    }
    // From here on the system on the disk is checked as well as the running one. The mount is left
    // in place on every return below; CheckPackageSize undoes it.
    if (UPDTMountSystemPartition() != 0) {
        KLOG("fail to mount root partition at %s", UPDT_TMP_ROOT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    UPDTSystemVersion disk{};
    if (UPDTGetSystemVersion(UPDT_TMP_ROOT, &disk, &code) != 0) {
        return 0;  // no usable system on the disk
    }
    // The same build on the disk is accepted, a newer one is refused.
    return UPDTCheckUpgradePath(&disk, rec, true, true, &code) == 0 ? 0 : code;
}

}  // namespace

// Wraps check_installed so that its many early returns share one cleanup. On failure rec may be
// partly filled, so callers should go by the result code.
int CheckPackageSize(bool networkInstall, UPDTPatchVersion* rec)
{
    *rec = UPDTPatchVersion{};
    int result = check_installed(networkInstall, rec);
    if (networkInstall) {
        // Runs even if check_installed stopped before mounting, and has no influence on the
        // result.
        UPDTUmount(UPDT_TMP_ROOT);
    }
    return result;
}

// Compares the partition's whole capacity, not its free space, with the need. With RAID the size
// comes from the md device, otherwise from the partition table of sda. Any failure to find the
// size returns 0, the same as too little room.
int UPDTCheckSystemPartition(int64_t sizeKb)
{
    // For 300000 KiB unpacked the need is 310240 KiB. A partition of 530082 sectors holds 265041
    // KiB and fails, unless it is resizable and so counts as 361431 KiB.
    const int64_t need = sizeKb + kSystemMarginKb;
    if (KLIBCConfSupportRaid() == 1) {
        const char* array = "/dev/md0";
        klib::UniqueFd fd = klib::io::open_fd(array, O_RDONLY);
        if (!fd) {
            KLOG("Failed to open [%s]", array);
            return 0;
        }
        uint64_t bytes = 0;
        if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            KLOG("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        if (static_cast<int64_t>(bytes / 1024) < need) {
            KLOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(bytes / 1024),
                 static_cast<long long>(need));
            return 0;
        }
        return 1;
    }
    int number = KLIBCConfIsAliKos() == 1 ? 5 : 1;
    unsigned long long start = 0;
    unsigned id = 0;
    long long sectors = RCPartitionConfigs(number, "sda", &start, &id);
    if (sectors < 0) {
        KLOG("RCPartitionConfigs(/dev/sda%d) failed", number);
        return 0;
    }
    // Sectors are 512 bytes, so half their number is the size in KiB.
    int64_t capacity = UPDTSystemPartitionResizable(sectors) == 1 ? kResizedSystemKb : sectors / 2;
    if (capacity >= need) {
        return 1;
    }
    KLOG("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
         static_cast<long long>(need));
    return 0;
}

// The argument is the size of the system partition, but the start sector looked up here belongs to
// another one, partition 3 or 7. Both must fit: a start beyond the fixed layouts and one of the
// known small sizes.
int UPDTSystemPartitionResizable(int64_t sectors)
{
    int number = KLIBCConfIsAliKos() == 1 ? 7 : 3;
    unsigned long long start = 0;
    unsigned id = 0;
    if (RCPartitionConfigs(number, "sda", &start, &id) < 0) {
        KLOG("RCPartitionConfigs(/dev/sda%d) failed", number);
        return 0;
    }
    if (start <= kLastFixedLayoutStart) {
        KLOG("System Partition is not resizeable. (%llu)", start);
        return 0;
    }
    for (int64_t small : kSmallLayoutSectors) {
        if (sectors == small) {
            return 1;
        }
    }
    return 0;
}

long long RCPartitionConfigs(int number, const char* disk, unsigned long long* start, unsigned* id)
{
    if (number <= 0 || disk == nullptr) {
        return -1;
    }
    // Accepts "sda" and "/dev/sda" alike, since the prefix is put back below.
    if (std::strncmp(disk, "/dev/", 5) == 0) {
        disk += 5;
    }
    char part[32];
    std::snprintf(part, sizeof part, "-N%d", number);
    char dev[64];
    int n = std::snprintf(dev, sizeof dev, "/dev/%s", disk);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dev) {
        return -1;  // a cut name would ask about another disk
    }
    FILE* out = KLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", part, dev, nullptr);
    if (out == nullptr) {
        return -1;
    }
    // start and id may be null; the reader checks them before writing.
    long long sectors = RCReadPartitionLine(out, start, id);
    KLIBCProcPclose(out);
    return sectors;
}

long long RCReadPartitionLine(FILE* in, unsigned long long* start, unsigned* id)
{
    char line[256] = {};
    // The result is tested after the drain below, so that the pipe is emptied on the failure path
    // too.
    char* got = KLIBCProcFgets(line, sizeof line, in);
    // Read to the end so that the tool never blocks on a full pipe.
    char rest[256];
    while (std::fgets(rest, sizeof rest, in) != nullptr) {
    }
    if (got == nullptr) {
        return -1;
    }
    // device start end sectors id name...
    char* fields[5] = {};
    char* cursor = line;
    int n = 0;
    // Splits in place. For "/dev/sda1 2048 532129 530082 83 Linux" the fields used are 2048 as
    // start, 530082 as sectors and 83 as id. A line that ends early leaves n below 4 and is
    // refused after the loop.
    for (; n < 5; ++n) {
        while (*cursor == ' ' || *cursor == '\t') {
            ++cursor;
        }
        if (*cursor == '\0' || *cursor == '\n') {
            break;
        }
        fields[n] = cursor;
        cursor += std::strcspn(cursor, " \t\n");
        // The fifth field is left unterminated so that the character after it can still be checked
        // below.
        if (n == 4) {
            break;
        }
        // A field that runs to the end of the buffer ends the line before
        // the id: stepping over its terminator would read past the buffer.
        if (*cursor == '\0') {
            return -1;
        }
        *cursor++ = '\0';
    }
    // The id must be followed by a blank: the line goes on with the type's name.
    if (n != 4 || (*cursor != ' ' && *cursor != '\t')) {
        return -1;
    }
    *cursor = '\0';
    char* end = nullptr;
    unsigned long long s = std::strtoull(fields[1], &end, 10);
    if (end == fields[1]) {
        return -1;
    }
    // A negative count is refused because callers read a negative result as failure.
    long long sectors = std::strtoll(fields[3], &end, 10);
    if (end == fields[3] || sectors < 0) {
        return -1;
    }
    // The id is hexadecimal: "83" becomes 131.
    unsigned long t = std::strtoul(fields[4], &end, 16);
    // Outputs are written after the last check, so a failed read leaves the caller's values
    // untouched.
    if (start != nullptr) {
        *start = s;
    }
    if (id != nullptr) {
        *id = static_cast<unsigned>(t);
    }
    return sectors;
}

// Looks for one internal volume with enough room and stops at the first. An empty list counts as
// Room, because no internal volume was found to be too full.
UPDTSpace UPDTVolumeSpaceRule(const char* caller, int64_t needKb)
{
    KLIBCSzList* list = KLIBCSzListAlloc(1024);
    FS_PATH_FILTER filter{"/volume", 1};
    if (list == nullptr || KLIBCFSPathEnum(&filter, &list) != 0) {
        if (list != nullptr) {
            KLOG("Failed to enumerate file system path, errno=%d \n", static_cast<int>(KLIBCLastErrorCode()));
        }
        KLIBCSzListFree(list);
        KLOG("%s, err=%d", caller, -1);
        return UPDTSpace::Error;
    }
    int external = 0;
    UPDTSpace outcome = UPDTSpace::NoRoom;
    for (int i = 0; i < list->count; ++i) {
        const char* path = KLIBCSzListGet(list, i);
        // A path that doesn't parse as a volume is counted as external and its space is ignored.
        VOLUME_PATH parsed{};
        if (KLIBCVolumePathParse(path, &parsed) != 1 || parsed.kind != KLIB_VOL_KIND_VOLUME) {
            ++external;
            continue;
        }
        // Bytes become whole KiB and must exceed the need: for 300000 KiB, 307200000 bytes are not
        // enough, 307201024 are.
        if (static_cast<int64_t>(KLIBCFSGetFSAvailSize(path) / 1024) > needKb) {
            outcome = UPDTSpace::Room;
            if (list->count > external) {
                KLOG("[%s] Find [%d] internal volume, external volume count= [%d]", caller, list->count, external);
            }
            break;
        }
    }
    if (outcome != UPDTSpace::Room) {
        if (external == list->count) {
            outcome = UPDTSpace::Room;
        } else {
            KLOG("[%s] Find [%d] internal volume, external volume count= [%d]", caller, list->count, external);
        }
    }
    KLIBCSzListFree(list);
    KLOG("%s, err=%d", caller, outcome == UPDTSpace::Room ? 0 : -1);
    return outcome;
}

namespace {

// NoMemory is kept apart from None so that a failed check is not taken for a volume without LUNs.
enum class Luns { None, Some, NoMemory };

Luns luns_in(const char* volumePath, const char* relative)
{
    char path[1024];
    std::snprintf(path, sizeof path, "%s/%s", volumePath, relative);
    if (KLIBCFileIsRegular(path) != 1) {
        return Luns::None;
    }
    KLIBCSzList* sections = KLIBCSzListAlloc(1024);
    if (sections == nullptr) {
        return Luns::NoMemory;
    }
    // Just the number of sections matters; a count of zero or less gives None.
    int n = KLIBCFileEnumSection(path, &sections);
    KLIBCSzListFree(sections);
    return n > 0 ? Luns::Some : Luns::None;
}

}  // namespace

// Volumes with more than the reserve are passed over without reading their LUN files. The first
// low volume that has LUNs, or a failed allocation, ends the loop.
bool UPDTLunSpaceRule(char (&volume)[32])
{
    // Cleared first, so a false result with an empty name means that the check itself failed.
    volume[0] = '\0';
    VOLUME_INFO* list = KLIBCVolumeMountVolAllEnum(false, KLIB_VOL_LOC_INTERNAL_MASK, 0);
    bool ok = true;
    for (VOLUME_INFO* v = list; v != nullptr && ok; v = v->next) {
        if (v->avail > kLunReserveBytes) {
            continue;
        }
        Luns found = luns_in(v->mountPoint, "@iSCSITrg/iscsi_lun.conf");
        // The second location is tried when the first has no LUNs; NoMemory from the first is
        // kept.
        if (found == Luns::None) {
            found = luns_in(v->mountPoint, "@iSCSI/LUN/iscsi_lun.conf");
        }
        if (found == Luns::NoMemory) {
            KLOG("Failed to allocate memory for list. " KLIB_ERR_FMT, KLIB_ERR_ARGS);
            ok = false;
        } else if (found == Luns::Some) {
            KLOG("Out of free space for iSCSI LUN updater. root path: %s", v->mountPoint);
            std::snprintf(volume, sizeof volume, "%s", v->mountPoint);
            ok = false;
        }
    }
    // The volume's name was copied out above, so the list can be freed before returning.
    KLIBCVolumeInfoListFree(list);
    return ok;
}
