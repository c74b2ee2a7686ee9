#include "updater/shared/updater_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <klib/error.h>
#include <klib/file.h>

#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/log.hpp"

int UPDTSetProgress(char stage, int value)
{
    if (value > 100) {
        value = 100;
    }
    char record[16];
    std::snprintf(record, sizeof record, "%c:%d:      ", static_cast<unsigned char>(stage), value);
    return UPDTWriteLocked(UPDT_PROGRESS_FILE, record, true);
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
// link, a hard link, a FIFO, a directory) is moved out of the way and the
// file is made afresh, exclusively and without following a link, readable
// by the front end.
klib::UniqueFd open_status_file(const char* path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        klib::UniqueFd fd = klib::io::open_sole(path, ::geteuid(), O_RDWR);
        if (fd) {
            return fd;
        }
        if (UPDTClaimStatusFile(path) != 0) {
            return {};
        }
        fd = klib::io::open_fd(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd) {
            // Readable by the front end whatever the umask.
            (void)::fchmod(fd.get(), 0644);
            return fd;
        }
        if (errno != EEXIST) {
            return {};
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

}  // namespace

int UPDTWriteLocked(const char* path, const char* text, bool wait)
{
    klib::UniqueFd fd = open_status_file(path);
    if (!fd) {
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
    (void)KLIBCErrorLogSet(UPDT_UPDATE_LOG, line);
    std::free(line);
}

int UPDTSetMessage(const char* sentence)
{
    // A directory planted at the name would refuse the rewrite and hide the
    // sentence from the front end.
    (void)UPDTClaimStatusFile(UPDT_MESSAGE_FILE);
    return KLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, sentence, UPDT_MESSAGE_FORMAT);
}
