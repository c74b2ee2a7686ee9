// The run lock (see updater_lock.h).
#include "updater/shared/updater_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/io.hpp"
#include "core/log.hpp"
#include "updater/shared/updater_progress.h"

namespace {

// Held, never closed: the lock is released when the process ends. Not
// inherited by the programs the run starts (close-on-exec), so that one of
// them left running cannot keep the next run out.
klib::UniqueFd gLock;

}  // namespace

UPDTLockResult UPDTLockRun()
{
    if (gLock) {
        return UPDTLockResult::Taken;
    }
    // /run is root's: nobody else can plant anything at the name. What is
    // there all the same and is not root's sole regular file is not used.
    // An installation environment may come without /run.
    std::string dir = klib::io::dir_of(UPDT_RUN_LOCK);
    if (!klib::io::exists(dir) && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        KLOG("fail to make %s, errno=%d", dir.c_str(), errno);
    }
    klib::UniqueFd fd = klib::io::open_fd(UPDT_RUN_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !klib::io::sole_regular(st, ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        KLOG("fail to open the update lock %s, errno=%d", UPDT_RUN_LOCK, fd ? EPERM : errno);
        return UPDTLockResult::Failed;
    }
    if (klib::io::retry([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK) {
            return UPDTLockResult::Busy;
        }
        KLOG("fail to lock %s, errno=%d", UPDT_RUN_LOCK, errno);
        return UPDTLockResult::Failed;
    }
    gLock = std::move(fd);
    return UPDTLockResult::Taken;
}

void UPDTUnlockRun()
{
    gLock.reset();
}

int UPDTRefuseBusy()
{
    KLOG("An update is already running (it holds %s): nothing was done", UPDT_RUN_LOCK);
    return UPDT_ERR_BUSY;
}

int UPDTRefuseUnlessAlone()
{
    switch (UPDTLockRun()) {
    case UPDTLockResult::Taken:
        return 0;
    case UPDTLockResult::Busy:
        return UPDTRefuseBusy();
    case UPDTLockResult::Failed:
        break;
    }
    KLOG("cannot make sure that no other update runs: nothing was done");
    return UPDT_ERR_BUSY;
}
