// Named locks, run inside a sandbox since their files live at fixed paths.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <klib/error.h>
#include <klib/lock.h>

#include "sandbox/sandbox.hpp"

namespace {

// Tests named locks that are backed by files under one directory, which the fixture creates first.
// The checks run in the sandbox and return 0 or the number of the failed step. Whether a lock is
// really held is judged from outside, by a forked child that tries to take the same file.
constexpr const char* kHost = "/run/kestsdk/lock/lock_host";
constexpr const char* kPw = "/run/kestsdk/lock/lock_pw";
constexpr const char* kKestinfo = "/run/kestsdk/lock/lock_kestinfo";

// 1 when another process could take `path` exclusively right now.
int free_for_others(const char* path)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child opens the file anew because a descriptor inherited over fork would share the
        // parent's lock. A file that cannot be opened also gives 0, and the child's exit releases
        // whatever it took.
        int fd = ::open(path, O_RDONLY);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
}

class NamedLocks : public ::testing::Test {
protected:
    void SetUp() override { sb.mkdir("/run/kestsdk/lock"); }
    // Each check returns a distinct non-zero code on failure.
    void expect(const std::function<int()>& fn)
    {
        sandbox::Result r = sb.call(fn);
        EXPECT_EQ(r.status, 0) << r.syslogText();
    }
    sandbox::Sandbox sb;
};

TEST_F(NamedLocks, SharedHolderCannotUpgrade)
{
    expect([] {
        if (KLIBCFileLock(KLIB_LOCK_HOST | KLIB_LOCK_SH | KLIB_LOCK_NB, 5) != 0) return 1;
        if (KLIBCFileLock(KLIB_LOCK_HOST | KLIB_LOCK_EX | KLIB_LOCK_NB, 5) != -1) return 2;
        if (KLIBCLastErrorCode() != KLIB_ERR_LOCK) return 3;
        KLIBCFileLockRow* t = KLIBCFileLockTableGet();
        for (; t->id != KLIB_LOCK_HOST; ++t) {
        }
        // The refused upgrade must leave the shared lock counted once.
        return t->count == 1 ? 0 : 4;
    });
}

TEST_F(NamedLocks, CountedPerThread)
{
    expect([] {
        if (KLIBCFileLock(0x105, 5) != 0 || KLIBCFileLock(0x105, 5) != 0) return 1;
        // Two locks need two unlocks: the first lowers the count from 2 to 1, and only the second
        // frees the file.
        if (KLIBCFileUnlock(KLIB_LOCK_HOST) != 0) return 2;
        if (free_for_others(kHost) != 0) return 3;  // still held once
        if (KLIBCFileUnlock(KLIB_LOCK_HOST) != 0) return 4;
        if (free_for_others(kHost) != 1) return 5;
        return KLIBCFileLockCheckDir() == 0 && ::access(kKestinfo, F_OK) == 0 ? 0 : 6;
    });
}

TEST_F(NamedLocks, AllOrNothing)
{
    expect([] {
        // The holder opens its file without creating it, so the lock files have to exist before
        // the fork.
        KLIBCFileLockCheckDir();
        pid_t holder = ::fork();
        if (holder == 0) {
            int fd = ::open(kPw, O_RDONLY);
            ::flock(fd, LOCK_EX);
            ::pause();
            ::_exit(0);
        }
        // The child gives no signal when it has the lock, so the parent polls. A probe may hold
        // the file for a moment, but the child's flock waits and takes it afterwards.
        while (free_for_others(kPw) == 1) {
            ::usleep(1000);
        }
        // One of the two names is held by the child, so the whole request fails and the other name
        // must be free again.
        int rc = KLIBCFileLock(KLIB_LOCK_KESTINFO | KLIB_LOCK_PW | KLIB_LOCK_EX | KLIB_LOCK_NB, 1);
        int result = 0;
        if (rc != -1 || KLIBCLastErrorCode() != KLIB_ERR_LOCK) result = 1;
        else if (free_for_others(kKestinfo) != 1) result = 2;  // nothing partial left behind
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        // The holder is dead and reaped by now, so its lock is gone and the same request succeeds.
        if (result == 0 && KLIBCFileLock(KLIB_LOCK_KESTINFO | KLIB_LOCK_PW | KLIB_LOCK_EX | KLIB_LOCK_NB, 0) != 0) {
            result = 3;
        }
        return result;
    });
}

TEST_F(NamedLocks, ChildForgetsParentLocks)
{
    expect([] {
        if (KLIBCFileLock(KLIB_LOCK_HOST | KLIB_LOCK_EX | KLIB_LOCK_NB, 0) != 0) return 1;
        pid_t pid = ::fork();
        if (pid == 0) {
            // After a fork the child's table must be empty up to the end row with id 0. The child
            // shares the parent's open files, so an explicit flock unlock there would also free
            // the parent's lock.
            KLIBCFileLockRow* t = KLIBCFileLockTableGet();
            for (; t->id != 0; ++t) {
                if (t->stream != nullptr || t->count != 0) ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WEXITSTATUS(status) != 0) return 2;
        // The parent's lock outlives the child's exit.
        return free_for_others(kHost) == 0 ? 0 : 3;
    });
}

TEST_F(NamedLocks, MissingDirectoryFails)
{
    sb.remove("/run/kestsdk/lock");
    expect([] {
        // The directory is not created on demand, and the error code differs from that of a busy
        // lock.
        if (KLIBCFileLock(0x105, 0) != -1) return 1;
        return KLIBCLastErrorCode() == KLIB_ERR_OPEN ? 0 : 2;
    });
}

}  // namespace
