#include "updater/updater_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <klib/error.h>
#include <klib/file.h>

#include "core/io.hpp"

int UPDTSetProgress(char stage, int value)
{
    if (value > 100) {
        value = 100;
    }
    char record[16];
    std::snprintf(record, sizeof record, "%c:%d:      ", static_cast<unsigned char>(stage), value);
    return UPDTWriteLocked(UPDT_PROGRESS_FILE, record, true);
}

namespace {

// The status files live in the shared /tmp. Ours is a regular file owned by
// us; anything else at the name (another user's file whose lock they hold, a
// link, a FIFO) is removed and the file is made afresh, exclusively and
// without following a link, readable by the front end.
klib::UniqueFd open_status_file(const char* path)
{
    klib::UniqueFd fd = klib::io::open_fd(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
    if (fd) {
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            return fd;
        }
        fd.reset();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st {};
        if (::lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(path) != 0) {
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
        return -2;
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
    return KLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, UPDT_MESSAGE_KEY, sentence, UPDT_MESSAGE_FORMAT);
}
