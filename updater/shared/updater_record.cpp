// The record of an unfinished upgrade run (see updater_record.h).
#include "updater/shared/updater_record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sodium.h>
#include <zlib.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_progress.h"
#include "updater/shared/updater_settings.h"

namespace {

constexpr const char* kMarkHeader = "kest-update-record 2";
constexpr const char* kSystemVersion = "/etc.defaults/VERSION";
// The user must not restart before the boot medium is whole again, and a
// rerun cannot repair it from a record that cannot be trusted.
constexpr const char* kRecordDamaged =
    "The backup of the boot images is damaged. Do not restart the system; contact technical support to recover it.";

struct RecordState {
    std::string patchDir;        // this run's
    std::string ownIdentity;     // of this run's patch
    std::string systemIdentity;  // of the installed system, as the run found it
    std::string recordPatchDir;  // the record's run's
    std::string recordIdentity;  // the record's run's patch
    klib::UniqueFd volume;
    klib::UniqueFd dir;
    bool active = false;
    bool damaged = false;
};
RecordState gRec;

using klib::UniqueFd;

std::string hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Feeds the whole of `path` to `state`, its name first. False when it
// cannot be read (ENOENT: it is not there).
bool hash_file(crypto_generichash_state& state, const char* path, const char* name)
{
    UniqueFd fd = klib::io::open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name), std::strlen(name) + 1);
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = klib::io::read_full(fd.get(), buf, sizeof buf);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        crypto_generichash_update(&state, buf, static_cast<size_t>(n));
    }
}

std::string identity_of(const std::vector<std::pair<std::string, std::string>>& files, size_t required)
{
    if (sodium_init() < 0) {
        return {};
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
    for (size_t i = 0; i < files.size(); ++i) {
        if (!hash_file(state, files[i].first.c_str(), files[i].second.c_str()) && i < required) {
            return {};
        }
    }
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash_final(&state, out, sizeof out);
    return hex(out, sizeof out);
}

std::string system_identity()
{
    return identity_of({{kSystemVersion, "VERSION"}}, 1);
}

bool root_private(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Moves whatever stands at the record's name and is not root's private
// directory out of the way, to a fresh name beside it. Nothing of it is
// read, followed or removed: another user may have made it.
void move_foreign_aside(const struct stat& st)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned long long r = 0;
        if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            break;
        }
        char aside[64];
        std::snprintf(aside, sizeof aside, "%s.moved.%016llx", UPDT_RECORD_DIR, r);
        (void)klib::io::fsync_at(gRec.volume.get(), UPDT_RECORD_DIR);
        if (::renameat2(gRec.volume.get(), UPDT_RECORD_DIR, gRec.volume.get(), aside, RENAME_NOREPLACE) == 0) {
            (void)::fsync(gRec.volume.get());
            KLOG("%s/%s is not the update's own directory (owner %u, mode %04o): moved to %s/%s",
                 gRunSettings.szUpgradeVolume, UPDT_RECORD_DIR, static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(st.st_mode & 07777), gRunSettings.szUpgradeVolume, aside);
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    KLOG("%s/%s is not the update's own directory and could not be moved aside, errno=%d",
         gRunSettings.szUpgradeVolume, UPDT_RECORD_DIR, errno);
}

// Opens the record directory when it is root's own private directory.
// False when there is none (anything else there is moved aside).
bool open_record_dir()
{
    gRec.dir.reset();
    struct stat st {};
    if (::fstatat(gRec.volume.get(), UPDT_RECORD_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (root_private(st)) {
        UniqueFd fd(klib::io::retry([] {
            return ::openat(gRec.volume.get(), UPDT_RECORD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }));
        // The name may have been swapped since it was looked at: what counts
        // is the directory the descriptor holds.
        if (fd && ::fstat(fd.get(), &st) == 0 && root_private(st)) {
            gRec.dir = std::move(fd);
            return true;
        }
    }
    move_foreign_aside(st);
    return false;
}

struct Mark {
    std::string system;
    std::string patch;
    std::string dir;
};

// The mark: false when there is none (ENOENT) or it cannot be read as one.
bool read_mark(Mark& mark, bool& present)
{
    present = false;
    UniqueFd fd = UPDTRecordOpenFile(UPDT_RECORD_MARK);
    if (!fd) {
        present = errno != ENOENT;
        return false;
    }
    present = true;
    char text[8192];
    ssize_t n = klib::io::read_full(fd.get(), text, sizeof text - 1);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    std::vector<std::string> lines;
    for (char* save = nullptr, *line = ::strtok_r(text, "\n", &save); line != nullptr;
         line = ::strtok_r(nullptr, "\n", &save)) {
        lines.emplace_back(line);
    }
    if (lines.size() != 4 || lines[0] != kMarkHeader || lines[1].rfind("system ", 0) != 0 ||
        lines[2].rfind("patch ", 0) != 0 || lines[3].rfind("dir /", 0) != 0) {
        return false;
    }
    mark.system = lines[1].substr(7);
    mark.patch = lines[2].substr(6);
    mark.dir = lines[3].substr(4);
    return mark.dir.find("/../") == std::string::npos && !mark.system.empty();
}

// Removes the record's directory: emptied through its descriptor, then its
// name removed only while the name still holds it: another user may have
// renamed it and put something else there, which is none of the record's.
int drop_record_dir()
{
    if (!gRec.dir) {
        return 0;
    }
    klib::UniqueFd dir = std::move(gRec.dir);
    struct stat mine {};
    struct stat named {};
    if (klib::io::clear_dir(dir.get()) != 0 || ::fstat(dir.get(), &mine) != 0) {
        KLOG("fail to remove %s, errno=%d", UPDTRecordDir().c_str(), errno);
        return -1;
    }
    (void)::fsync(dir.get());
    if (::fstatat(gRec.volume.get(), UPDT_RECORD_DIR, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_ino != mine.st_ino || named.st_dev != mine.st_dev) {
        KLOG("%s was moved away during the update: it is left empty where it is", UPDTRecordDir().c_str());
        return 0;
    }
    if (::unlinkat(gRec.volume.get(), UPDT_RECORD_DIR, AT_REMOVEDIR) != 0) {
        KLOG("fail to remove %s, errno=%d", UPDTRecordDir().c_str(), errno);
        return -1;
    }
    (void)::fsync(gRec.volume.get());
    return 0;
}

}  // namespace

std::string UPDTPatchIdentity(const char* patchDir)
{
    std::string dir = patchDir != nullptr ? patchDir : "";
    return identity_of({{dir + "/VERSION", "VERSION"}, {dir + "/checksum.kest", "checksum.kest"}}, 1);
}

UPDTRecordState UPDTRecordOpen(const char* patchDir)
{
    gRec.patchDir = patchDir != nullptr ? patchDir : "";
    gRec.recordPatchDir = gRec.patchDir;
    gRec.ownIdentity = UPDTPatchIdentity(gRec.patchDir.c_str());
    gRec.recordIdentity = gRec.ownIdentity;
    gRec.active = gRec.damaged = false;
    gRec.volume = klib::io::open_fd(gRunSettings.szUpgradeVolume, O_RDONLY | O_DIRECTORY);
    if (gRunSettings.groupUpdate) {
        return UPDTRecordState::None;  // nothing is backed up or rolled back
    }
    if (!gRec.volume) {
        KLOG("fail to open the upgrade volume %s, errno=%d", gRunSettings.szUpgradeVolume, errno);
        return UPDTRecordState::None;
    }
    if (!open_record_dir()) {
        return UPDTRecordState::None;
    }
    Mark mark;
    bool present = false;
    if (!read_mark(mark, present)) {
        if (!present) {
            // What a finished run left (cut while it removed its record):
            // none of it is a last good copy any more.
            KLOG("removing what a finished update left in %s", UPDTRecordDir().c_str());
            (void)drop_record_dir();
            return UPDTRecordState::None;
        }
        UPDTRecordSetDamaged("its mark cannot be read");
        return UPDTRecordState::Damaged;
    }
    gRec.systemIdentity = system_identity();
    if (gRec.systemIdentity.empty()) {
        UPDTRecordSetDamaged("the installed system's VERSION cannot be read");
        return UPDTRecordState::Damaged;
    }
    if (mark.system != gRec.systemIdentity) {
        // The appliance was updated since (the staged system was installed):
        // the record's copies are of a medium that is no longer the last
        // good one, and its journal describes a volume of the past.
        KLOG("discarding the record of an update made under another installed system (%s/%s, patch %s)",
             gRunSettings.szUpgradeVolume, UPDT_RECORD_DIR, mark.dir.c_str());
        (void)drop_record_dir();
        return UPDTRecordState::None;
    }
    gRec.active = true;
    gRec.recordPatchDir = mark.dir;
    gRec.recordIdentity = mark.patch;
    if (mark.patch == gRec.ownIdentity && mark.dir == gRec.patchDir) {
        KLOG("resuming the unfinished update recorded in %s", UPDTRecordDir().c_str());
        return UPDTRecordState::Resumed;
    }
    KLOG("an unfinished update of another patch (%s) is recorded in %s", mark.dir.c_str(), UPDTRecordDir().c_str());
    return UPDTRecordState::Foreign;
}

bool UPDTRecordActive()
{
    return gRec.active;
}

void UPDTRecordSetDamaged(const char* why)
{
    if (!gRec.damaged) {
        KLOG("the update's record in %s cannot be trusted (%s): it is kept as it is, and nothing is changed",
             UPDTRecordDir().c_str(), why);
        UPDTSetMessage(kRecordDamaged);
    }
    gRec.damaged = true;
}

bool UPDTRecordDamaged()
{
    return gRec.damaged;
}

const std::string& UPDTRecordPatchDir()
{
    return gRec.recordPatchDir;
}

const std::string& UPDTRecordPatchIdentity()
{
    return gRec.recordIdentity;
}

std::string UPDTRecordDir()
{
    return std::string(gRunSettings.szUpgradeVolume) + "/" + UPDT_RECORD_DIR;
}

int UPDTRecordFd()
{
    return gRec.dir.get();
}

int UPDTVolumeFd()
{
    return gRec.volume.get();
}

std::string UPDTRecordPath(const char* name)
{
    return UPDTRecordDir() + "/" + name;
}

namespace {

// The mark of a record made under the installed system by the patch
// `identity` in `dir`.
std::string mark_text(const std::string& identity, const std::string& dir)
{
    return std::string(kMarkHeader) + "\nsystem " + gRec.systemIdentity + "\npatch " + identity + "\ndir " + dir +
           "\n";
}

}  // namespace

int UPDTRecordBegin()
{
    if (gRec.active) {
        return 0;
    }
    if (gRec.damaged || !gRec.volume) {
        return -1;
    }
    auto fail = [](const char* what) {
        KLOG("fail to record the update in %s (%s), errno=%d", UPDTRecordDir().c_str(), what, errno);
        return -1;
    };
    if (gRec.systemIdentity.empty()) {
        gRec.systemIdentity = system_identity();
    }
    if (gRec.systemIdentity.empty() || gRec.ownIdentity.empty()) {
        return fail("the installed system or the patch has no VERSION");
    }
    // Without its mark, what the record's directory holds is what a finished
    // run left behind: none of it describes the appliance now. It is
    // cleared through the descriptor, so that it is our directory that is
    // cleared whatever happens to the name meanwhile.
    if (gRec.dir || open_record_dir()) {
        if (klib::io::clear_dir(gRec.dir.get()) != 0) {
            return fail("remove the leftovers");
        }
    } else if (::mkdirat(gRec.volume.get(), UPDT_RECORD_DIR, 0700) != 0 || !open_record_dir()) {
        return fail("mkdir");
    }
    if (::fchmod(gRec.dir.get(), 0700) != 0 || ::fsync(gRec.dir.get()) != 0 || ::fsync(gRec.volume.get()) != 0) {
        return fail("sync");
    }
    if (UPDTRecordWrite(UPDT_RECORD_MARK, mark_text(gRec.ownIdentity, gRec.patchDir)) != 0) {
        return fail("mark");
    }
    gRec.active = true;
    gRec.recordPatchDir = gRec.patchDir;
    gRec.recordIdentity = gRec.ownIdentity;
    return 0;
}

int UPDTRecordRetire()
{
    if (gRec.damaged) {
        return -1;
    }
    if (!gRec.active || !gRec.dir) {
        gRec.active = false;
        return 0;
    }
    if (::unlinkat(gRec.dir.get(), UPDT_RECORD_MARK, 0) != 0 && errno != ENOENT) {
        KLOG("fail to remove %s, errno=%d", UPDTRecordPath(UPDT_RECORD_MARK).c_str(), errno);
        return -1;
    }
    if (::fsync(gRec.dir.get()) != 0) {
        int saved = errno;
        KLOG("fail to sync %s, errno=%d", UPDTRecordDir().c_str(), errno);
        // The removal may or may not reach the disk: the mark is written
        // again, so that a record still in use never loses it.
        (void)UPDTRecordWrite(UPDT_RECORD_MARK, mark_text(gRec.recordIdentity, gRec.recordPatchDir));
        errno = saved;
        return -1;
    }
    gRec.active = false;
    return 0;
}

int UPDTRecordClose()
{
    if (UPDTRecordRetire() != 0) {
        return -1;
    }
    return drop_record_dir();
}

UniqueFd UPDTRecordOpenFile(const char* name)
{
    if (!gRec.dir) {
        errno = ENOENT;
        return UniqueFd{};
    }
    UniqueFd fd(klib::io::retry(
        [&] { return ::openat(gRec.dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        return UniqueFd{};
    }
    if (!klib::io::sole_regular(st, ::geteuid())) {
        errno = EPERM;
        return UniqueFd{};
    }
    return fd;
}

UniqueFd UPDTRecordCreateFile(const char* name)
{
    if (!gRec.dir) {
        errno = ENOENT;
        return UniqueFd{};
    }
    if (::unlinkat(gRec.dir.get(), name, 0) != 0 && errno != ENOENT) {
        return UniqueFd{};
    }
    return UniqueFd(klib::io::retry([&] {
        return ::openat(gRec.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
}

int UPDTRecordAppend(const char* name, const std::string& line)
{
    UniqueFd fd;
    if (gRec.dir) {
        fd.reset(klib::io::retry([&] {
            return ::openat(gRec.dir.get(), name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
    }
    std::string text = line + "\n";
    if (!fd || klib::io::write_all(fd.get(), text.data(), text.size()) != 0 || ::fsync(fd.get()) != 0 ||
        fd.close() != 0 || ::fsync(gRec.dir.get()) != 0) {
        KLOG("fail to record [%s] in %s, errno=%d", line.c_str(), UPDTRecordPath(name).c_str(), errno);
        return -1;
    }
    return 0;
}

std::optional<std::vector<std::string>> UPDTRecordLines(const char* name)
{
    std::vector<std::string> lines;
    UniqueFd fd = UPDTRecordOpenFile(name);
    if (!fd && errno == ENOENT) {
        return lines;
    }
    klib::UniqueFile f = klib::io::read_stream(std::move(fd));
    if (!f) {
        KLOG("fail to read %s, errno=%d", UPDTRecordPath(name).c_str(), errno);
        return std::nullopt;
    }
    klib::UniqueMalloc<char> buf;
    size_t cap = 0;
    ssize_t n = 0;
    while ((n = klib::io::read_line(f.get(), buf, cap)) >= 0) {
        std::string line(buf.get(), static_cast<size_t>(n));
        while (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    if (std::ferror(f.get()) != 0) {
        KLOG("fail to read %s, errno=%d", UPDTRecordPath(name).c_str(), errno);
        return std::nullopt;
    }
    return lines;
}

bool UPDTRecordHas(const char* name, const std::string& line)
{
    for (const std::string& l : UPDTRecordLines(name).value_or(std::vector<std::string>{})) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

int UPDTRecordWrite(const char* name, const std::string& content)
{
    klib::AtomicFile out;
    if (!gRec.dir || out.open_at(gRec.dir.get(), name) != klib::AtomicFile::Status::Ok ||
        std::fwrite(content.data(), 1, content.size(), out.stream()) != content.size() ||
        out.commit_own(0600) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    // The rewrite counts only once its rename is on the disk: a journal that
    // could fall back to its older lines would undo a step twice.
    if (!out.dir_synced()) {
        KLOG("fail to sync %s, errno=%d", UPDTRecordDir().c_str(), errno);
        return -1;
    }
    return 0;
}

bool UPDTRecordExists(const char* name)
{
    return gRec.dir && klib::io::exists_at(gRec.dir.get(), name);
}

int UPDTRecordRemove(const char* name)
{
    if (!gRec.dir) {
        return 0;
    }
    if (klib::io::remove_tree_at(gRec.dir.get(), name) != 0) {
        return -1;
    }
    return klib::io::retry([] { return ::fsync(gRec.dir.get()); });
}

bool UPDTRecordFileCrc(const char* name, uint32_t* crc, int64_t* bytes)
{
    klib::UniqueFd fd = UPDTRecordOpenFile(name);
    if (!fd) {
        return false;
    }
    std::vector<unsigned char> buf(1 << 16);
    uLong c = ::crc32(0L, Z_NULL, 0);
    int64_t total = 0;
    for (;;) {
        ssize_t n = klib::io::read_full(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        c = ::crc32(c, buf.data(), static_cast<uInt>(n));
        total += n;
    }
    *crc = static_cast<uint32_t>(c);
    *bytes = total;
    return true;
}
