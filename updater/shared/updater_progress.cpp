#include "updater/shared/updater_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <klib/error.h>
#include <klib/file.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"
#include "file/file_internal.hpp"

namespace {

// The message file's next version, made by UPDTReportReserve with its room
// taken, and the process it belongs to (a forked child must not remove it).
klib::AtomicFile* gNextMessage = nullptr;
pid_t gNextMessageOwner = -1;
// The file the run's last progress record goes into when a reader holds the
// progress file's lock: made by UPDTReportReserve beside the progress file,
// its page taken, and renamed over the name with the record. Kept by name,
// not open: in the sticky /tmp nobody else can replace root's file.
std::string gLastProgress;
pid_t gLastProgressOwner = -1;
// Whether the run reserves its reporting: a used version is then replaced.
bool gReserving = false;
// Whether this process wrote a message, or cleared the earlier one.
bool gWroteMessage = false;
bool gClearedMessage = false;

// What the message file will need beyond what it holds now: the longest
// sentence with its key, quotes and line feed, and more.
constexpr off_t kMessageRoom = 1024;
// What the progress record needs: its one page.
constexpr off_t kRecordRoom = 16;

void release_next_message()
{
    if (gNextMessageOwner == ::getpid()) {
        delete gNextMessage;  // an unused version is removed
    }
    gNextMessage = nullptr;
    if (gLastProgressOwner == ::getpid() && !gLastProgress.empty()) {
        ::unlink(gLastProgress.c_str());
    }
    gLastProgress.clear();
}

bool reserve_next_message()
{
    struct stat st {};
    off_t now = ::lstat(UPDT_MESSAGE_FILE, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    auto next = std::make_unique<klib::AtomicFile>();
    if (next->open(UPDT_MESSAGE_FILE) != klib::AtomicFile::Status::Ok ||
        next->reserve(now + kMessageRoom) != klib::AtomicFile::Status::Ok) {
        return false;
    }
    gNextMessage = next.release();
    gNextMessageOwner = ::getpid();
    return true;
}

// The page the records are written into, taken now; an existing record
// already has it.
int reserve_record(int fd)
{
    if (klib::io::retry([&] { return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kRecordRoom); }) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP) {
        return -1;
    }
    struct stat st {};
    struct statvfs vfs {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        return 0;
    }
    if (::fstatvfs(fd, &vfs) == 0 && vfs.f_bavail > 0) {
        return 0;
    }
    errno = ENOSPC;
    return -1;
}

// A new file of ours beside `path`, under a name nobody else can guess,
// with the page of its records taken: its name, and the file open in
// `*fd`; "" when it cannot be made (nothing is left behind). One
// descriptor: a run short of them must still report.
std::string make_spare(const char* path, klib::UniqueFd* fd)
{
    std::string name = std::string(path) + klib::AtomicFile::kTempInfix + "XXXXXX";
    klib::UniqueFd made(klib::io::retry([&] { return ::mkostemp(name.data(), O_CLOEXEC); }));
    if (!made) {
        return {};
    }
    // Readable by the front end once it holds the name.
    if (::fchmod(made.get(), 0644) != 0 || reserve_record(made.get()) != 0) {
        int saved = errno;
        ::unlink(name.c_str());
        errno = saved;
        return {};
    }
    *fd = std::move(made);
    return name;
}

// Renames the spare `from` over `path`: what stands there and is not ours
// is moved aside first, and whatever is planted again meanwhile is
// replaced; a directory, which no rename can replace, is swapped with the
// spare in one step and then moved aside, so that a program that makes one
// there again and again never keeps the name. In the sticky /tmp only root
// can replace another's entry, and once root's file holds the name nobody
// else can take it back.
bool install_spare(const std::string& from, const char* path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (UPDTClaimStatusFile(path) != 0) {
            break;
        }
        if (::rename(from.c_str(), path) == 0) {
            return true;
        }
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) {
            break;
        }
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
            std::string aside;
            if (klib::io::move_aside_at(AT_FDCWD, from.c_str(), klib::io::kMovedTag, &aside, path) == 1) {
                KLOG("%s was not ours, moved to %s", path, aside.c_str());
            } else {
                KLOG("%s was not ours, left at %s [%m]", path, from.c_str());
            }
            return true;
        }
    }
    int saved = errno;
    ::unlink(from.c_str());
    errno = saved;
    return false;
}

// The records come first: when no descriptor is left for one, the system
// log gives its own back (the next log line opens it again).
void free_a_descriptor()
{
    int probe = ::open("/", O_PATH | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
    } else if (errno == EMFILE) {
        ::closelog();
    }
}

// How often the message is tried again when the name was taken meanwhile
// (where /tmp lets others rename root's entries): each try moves their
// entry aside first.
constexpr int kMessageAttempts = 4;

// The new message file, with `sentence` under the key (null: without the
// key), through the version reserved for it when there is one.
int write_message(const char* sentence)
{
    int rc = -1;
    if (gNextMessage != nullptr && gNextMessageOwner == ::getpid()) {
        std::unique_ptr<klib::AtomicFile> out(gNextMessage);
        gNextMessage = nullptr;
        rc = klib::file::set_key_value(*out, UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, sentence, UPDT_MESSAGE_FORMAT);
        out.reset();
        // The old version's room was just given back: a later message
        // takes it.
        if (gReserving && !reserve_next_message()) {
            KLOG("no room kept for a later message beside %s [%m]", UPDT_MESSAGE_FILE);
        }
    }
    for (int attempt = 0; rc < 0 && attempt < kMessageAttempts; ++attempt) {
        (void)UPDTClaimStatusFile(UPDT_MESSAGE_FILE);
        klib::AtomicFile out;
        rc = klib::file::set_key_value(out, UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, sentence, UPDT_MESSAGE_FORMAT);
    }
    return rc;
}

// The message file's name is held by a file of ours from before the run's
// first change, as the progress file's is: in the sticky /tmp nobody else
// can take it from root, so that every later message replaces our own file
// in one rename, whatever another user does at the name meanwhile. A file
// without the key says nothing to the front end.
bool hold_message_name()
{
    if (klib::io::is_sole_regular(UPDT_MESSAGE_FILE, ::geteuid())) {
        return true;
    }
    klib::UniqueFd fd;
    std::string fresh = make_spare(UPDT_MESSAGE_FILE, &fd);
    return !fresh.empty() && install_spare(fresh, UPDT_MESSAGE_FILE);
}

}  // namespace

void UPDTClearEarlierMessage()
{
    if (gWroteMessage || gClearedMessage) {
        return;
    }
    gClearedMessage = true;
    if (!klib::io::is_sole_regular(UPDT_MESSAGE_FILE, ::geteuid()) ||
        KLIBCFileGetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, nullptr, 0, 0) <= 0) {
        return;
    }
    if (write_message(nullptr) < 0) {
        KLOG("fail to clear the earlier message in %s" KLIB_ERR_FMT, UPDT_MESSAGE_FILE, KLIB_ERR_ARGS);
    }
}

namespace {

int write_locked(const char* path, const char* text, bool wait, bool last);

int set_progress(char stage, int value, bool last)
{
    if (value > 100) {
        value = 100;
    }
    if ((stage == UPDT_STAGE_DONE || stage == UPDT_STAGE_DONE_S) && value == 0) {
        UPDTClearEarlierMessage();
    }
    char record[16];
    std::snprintf(record, sizeof record, "%c:%d:      ", static_cast<unsigned char>(stage), value);
    return write_locked(UPDT_PROGRESS_FILE, record, true, last);
}

}  // namespace

int UPDTSetProgress(char stage, int value)
{
    return set_progress(stage, value, false);
}

int UPDTSetLastProgress(char stage, int value)
{
    return set_progress(stage, value, true);
}

int UPDTClaimStatusFile(const char* path)
{
    std::string aside;
    int rc = klib::io::make_way(path, &aside);
    if (rc < 0) {
        KLOG("%s is not ours and cannot be moved out of the way [%m]", path);
        return -1;
    }
    if (rc > 0) {
        KLOG("%s was not ours, moved to %s", path, aside.c_str());
    }
    return 0;
}

namespace {

// The status files live in the shared /tmp. Ours is our sole regular file;
// anything else at the name (another user's file whose lock they hold, a
// link, a hard link, a FIFO, a directory) is moved out of the way and a new
// file, readable by the front end, is made beside the name with the page of
// its records already taken and renamed over the name: a file that cannot
// hold a record never appears there.
klib::UniqueFd open_status_file(const char* path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        klib::UniqueFd fd = klib::io::open_sole(path, ::geteuid(), O_RDWR);
        if (fd) {
            return fd;
        }
        std::string fresh = make_spare(path, &fd);
        if (fresh.empty()) {
            return {};
        }
        if (install_spare(fresh, path)) {
            return fd;
        }
    }
    return {};
}

// A reader of the file (anyone may open it) holds its lock: the record
// goes into a new file renamed over the name. The holder keeps the old
// file; the front end, which opens the name, reads the new record.
int write_beside(const char* path, const char* text)
{
    klib::AtomicFile out;
    if (out.open(path) != klib::AtomicFile::Status::Ok || std::fputs(text, out.stream()) == EOF ||
        out.commit_own(0644) != klib::AtomicFile::Status::Ok) {
        return -1;
    }
    return 0;
}

// The record in the file kept for the last one, renamed over the name.
int write_last(const char* path, const char* text)
{
    std::string last = std::move(gLastProgress);
    gLastProgress.clear();
    klib::UniqueFd fd = klib::io::open_sole(last.c_str(), ::geteuid(), O_RDWR);
    if (!fd || klib::io::pwrite_all(fd.get(), text, std::strlen(text), 0) != 0 || !install_spare(last, path)) {
        ::unlink(last.c_str());
        return -1;
    }
    return 0;
}

int write_locked(const char* path, const char* text, bool wait, bool last)
{
    free_a_descriptor();
    // The last record of the run never depends on anybody else: a reader's
    // lock, or /tmp filled meanwhile, has the kept file take it.
    last = last && !gLastProgress.empty() && gLastProgressOwner == ::getpid();
    klib::UniqueFd fd = open_status_file(path);
    if (!fd) {
        if (last && write_last(path, text) == 0) {
            return 0;
        }
        return -1;
    }
    int tries = wait ? 21 : 1;
    bool locked = false;
    for (int i = 0; i < tries; ++i) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        if (i + 1 < tries) {
            ::usleep(337);
        }
    }
    if (!locked) {
        fd.reset();
        if (last && write_last(path, text) == 0) {
            return 0;
        }
        if (write_beside(path, text) != 0) {
            KLOG("%s is locked by another process and cannot be replaced [%m]", path);
            return -2;
        }
        return 0;
    }
    // The record is written while the lock is held, so that a reader that
    // takes the lock never sees half of it.
    int rc = klib::io::pwrite_all(fd.get(), text, std::strlen(text), 0) == 0 ? 0 : -3;
    ::flock(fd.get(), LOCK_UN);
    return rc;
}

}  // namespace

int UPDTWriteLocked(const char* path, const char* text, bool wait)
{
    return write_locked(path, text, wait, false);
}

void UPDTUpdateLog(const char* text)
{
    if (text == nullptr) {
        return;
    }
    size_t size = std::strlen(text) + 24;
    char* line = static_cast<char*>(std::malloc(size));
    if (line == nullptr) {
        return;
    }
    char stamp[64] = {};
    time_t now = std::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    std::snprintf(line, size, "%s\t%s", stamp, text);
    free_a_descriptor();
    (void)KLIBCErrorLogSet(UPDT_UPDATE_LOG, line);
    std::free(line);
}

int UPDTSetMessage(const char* sentence)
{
    if (sentence == nullptr) {
        KLIB_SET_ERR(KLIB_ERR_BAD_ARGUMENT);
        return -1;
    }
    // A directory planted at the name would refuse the rewrite and hide the
    // sentence from the front end.
    (void)UPDTClaimStatusFile(UPDT_MESSAGE_FILE);
    gWroteMessage = true;
    return write_message(sentence);
}

int UPDTReportDescriptors()
{
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < UPDT_RUN_DESCRIPTORS) {
        unsigned long long allowed = rl.rlim_max;
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < UPDT_RUN_DESCRIPTORS) {
            KLOG("cannot report to the front end: %llu descriptors allowed, the update needs %u", allowed,
                 UPDT_RUN_DESCRIPTORS);
            return -1;
        }
        rl.rlim_cur = UPDT_RUN_DESCRIPTORS;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            KLOG("cannot report to the front end: fail to allow %u descriptors [%m]", UPDT_RUN_DESCRIPTORS);
            return -1;
        }
    }
    return 0;
}

int UPDTReportReserve()
{
    gReserving = true;
    if (UPDTReportDescriptors() != 0) {
        return -1;
    }
    // Whatever is kept from here on and not used goes when the run ends.
    static bool released = std::atexit(release_next_message) == 0;
    (void)released;
    // What a run cut short kept beside the files; the run lock is held, so
    // no other run's can be among them.
    klib::AtomicFile::remove_stale(klib::io::dir_of(UPDT_PROGRESS_FILE), {"update.progress", "update.message"});
    klib::UniqueFd progress = open_status_file(UPDT_PROGRESS_FILE);
    if (!progress || reserve_record(progress.get()) != 0) {
        KLOG("cannot report to the front end: no room for %s [%m]", UPDT_PROGRESS_FILE);
        return -1;
    }
    if (!hold_message_name()) {
        KLOG("cannot report to the front end: %s cannot be held [%m]", UPDT_MESSAGE_FILE);
        return -1;
    }
    if (gNextMessage == nullptr && !reserve_next_message()) {
        KLOG("cannot report to the front end: no room beside %s [%m]", UPDT_MESSAGE_FILE);
        return -1;
    }
    klib::UniqueFd spare;
    if (gLastProgress.empty() && (gLastProgress = make_spare(UPDT_PROGRESS_FILE, &spare)).empty()) {
        KLOG("cannot report to the front end: no room beside %s [%m]", UPDT_PROGRESS_FILE);
        return -1;
    }
    gLastProgressOwner = ::getpid();
    return 0;
}
