#include "updater/updater_progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

int UPDTWriteLocked(const char* path, const char* text, bool wait)
{
    // The status files live in /tmp: a planted symbolic link must not turn
    // this write into a write somewhere else.
    klib::UniqueFd fd = klib::io::open_fd(path, O_RDWR | O_NOFOLLOW);
    if (!fd) {
        fd = klib::io::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        if (!fd) {
            return -1;
        }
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
