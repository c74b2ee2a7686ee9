// Process execution: exit codes, signals, descriptors, pipes, reaping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <klib/error.h>
#include <klib/proc.h>

#include "fixture.hpp"

namespace {

// Runs short shell commands through the process helpers and compares what comes back: exit codes,
// raw wait statuses, stream contents and the last error code. Several tests finish with
// no_children_left, which holds only when this process has neither a running nor an unreaped
// child, so a helper that skips its wait shows up there. Signal dispositions, the alarm timer and
// the environment belong to the whole process, so a test that changes them undoes the change
// before it ends.
bool no_children_left()
{
    // A running child would give 0 and a zombie its pid (and reap it); ECHILD needs both to be
    // absent.
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ProcExecl, ExitCodes)
{
    EXPECT_EQ(KLIBCProcExecl("/nonexistent/program", 0, nullptr), 255) << "a failed exec is a failure, not success";
    EXPECT_EQ(KLIBCProcRun("/bin/sh", "-c", "exit 3"), 3);
    EXPECT_EQ(KLIBCProcRun("/bin/true"), 0);
    // The shell kills itself, so there is no exit code to pass on: the result is -1 and the error
    // code tells why.
    EXPECT_EQ(KLIBCProcRun("/bin/sh", "-c", "kill -9 $$"), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_EXEC);
    EXPECT_TRUE(no_children_left());
}

TEST(ProcExecl, ArgumentsAreNotInterpreted)
{
    testing_util::TempDir t;
    // A shell would split this at the semicolon and create "pwned". Passed as one argument, it is
    // just a path whose slashes make mkdir -p build nested directories below "x; touch ".
    std::string evil = t.path("x; touch ") + t.path("pwned");
    EXPECT_EQ(KLIBCProcRun("/bin/mkdir", "-p", evil.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(t.path("pwned")));
    EXPECT_TRUE(std::filesystem::is_directory(evil));
}

TEST(ProcExecl, StillWaitsWhenChildrenAreAutoReaped)
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    // With this flag the kernel discards ended children at once, so a plain waitpid would fail
    // with ECHILD and the status 7 would be lost.
    sa.sa_flags = SA_NOCLDWAIT;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGCHLD, &sa, &old), 0);
    EXPECT_EQ(KLIBCProcRun("/bin/sh", "-c", "exit 7"), 7);
    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    // The helper may change the disposition while it waits, but the caller's flag must be back
    // afterwards.
    EXPECT_NE(now.sa_flags & SA_NOCLDWAIT, 0);
    ::sigaction(SIGCHLD, &old, nullptr);
}

TEST(ProcFork, ChildSetupFlags)
{
    testing_util::TempDir t;
    int leak = ::open(t.write("f", "x").c_str(), O_RDONLY);  // not close-on-exec on purpose
    // Numbers 0 to 2 are the standard streams, which the child needs whatever the flags say.
    ASSERT_GE(leak, 3);
    std::string probe = "test -e /proc/self/fd/" + std::to_string(leak);
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", probe.c_str(), nullptr), 0);
    // The probe is the same as above; test now exits with 1 because the descriptor's entry is gone
    // in the child.
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIB_PROC_CLOSE_FDS, "-c", probe.c_str(), nullptr), 1);
    ::close(leak);

    ::setenv("KEST_SECRET", "1", 1);
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", 0, "-c", "test -n \"$KEST_SECRET\"", nullptr), 0);
    // The variable set above must be gone, yet the shell must still see a PATH.
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIB_PROC_CLEAR_ENV, "-c", "test -z \"$KEST_SECRET\" && test -n \"$PATH\"",
                             nullptr),
              0);
    ::unsetenv("KEST_SECRET");
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIB_PROC_CHDIR_ROOT, "-c", "test \"$(pwd)\" = /", nullptr), 0);
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIB_PROC_NULL_STDIO, "-c", "test ! -t 0 && read x; test -z \"$x\"",
                             nullptr),
              0);
    // The session id is the sixth field of the stat line, and "(sh)" reads as one word because it
    // holds no blank. A session leader's id equals its own pid.
    EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIB_PROC_SETSID, "-c",
                             "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; test $sid -eq $$", nullptr),
              0);
    // Detached: the caller waits for the middle process only; the grandchild
    // goes on by itself.
    std::string marker = t.path("detached");
    pid_t r = KLIBCProcFork(KLIB_PROC_DETACH);
    if (r == 0) {
        ::close(::open(marker.c_str(), O_CREAT | O_WRONLY, 0644));
        ::_exit(0);
    }
    // The caller gets 1, not a pid; the 0 branch above ran in the grandchild.
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(no_children_left());
    // The grandchild is not this process's child and can't be waited for, so its file is polled:
    // 500 times 10 ms, about 5 seconds at most.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
        ::usleep(10000);
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcExecv, WaitAndNoWait)
{
    char* const fail[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("exit 4"), nullptr};
    EXPECT_EQ(KLIBCProcExecv("/bin/sh", fail, true), 4);
    // Without the wait the exit code 4 is not reported, and still no child is left for the caller
    // to reap.
    EXPECT_EQ(KLIBCProcExecv("/bin/sh", fail, false), 0);
    EXPECT_TRUE(no_children_left());
}

TEST(ProcPopen, ReadsOutputAndStatus)
{
    FILE* f = KLIBCProcPopen("/bin/sh", "r", "-c", "echo out; echo err >&2; exit 1", nullptr);
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(KLIBCProcFgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "out\n");
    EXPECT_EQ(KLIBCProcFgets(line, sizeof line, f), nullptr);
    // An exit code sits in the second byte of a wait status, so exit 1 reads as 1 * 256.
    EXPECT_EQ(KLIBCProcPclose(f), 256) << "the raw wait status";

    f = KLIBCProcPopen("/bin/sh", "rB", "-c", "echo out; echo err >&2", nullptr);
    std::string all;
    while (KLIBCProcFgets(line, sizeof line, f) != nullptr) {
        all += line;
    }
    EXPECT_EQ(all, "out\nerr\n");
    EXPECT_EQ(KLIBCProcPclose(f), 0);

    // With E the pipe carries standard error alone: "err" is the first line although "out" was
    // printed before it.
    f = KLIBCProcPopen("/bin/sh", "rE", "-c", "echo out; echo err >&2", nullptr);
    ASSERT_NE(KLIBCProcFgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "err\n");
    KLIBCProcPclose(f);
    EXPECT_TRUE(no_children_left());
}

TEST(ProcPopen, BadModes)
{
    for (const char* mode : {"rw", "", "x", "rq"}) {
        EXPECT_EQ(KLIBCProcPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
    }
    // A stream that KLIBCProcPopen did not open has no child to wait for, so closing it is
    // refused.
    FILE* foreign = std::tmpfile();
    EXPECT_EQ(KLIBCProcPclose(foreign), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_WAIT);
    EXPECT_EQ(std::fputc('x', foreign), 'x') << "the foreign stream stays open";
    std::fclose(foreign);
}

TEST(ProcPopen, SiblingDoesNotHoldThePipe)
{
    FILE* first = KLIBCProcPopen("/bin/sh", "r", "-c", "echo one", nullptr);
    // End of file on a pipe needs every copy of its write end closed; one inherited by this child
    // would hold it back until the sleep ends.
    FILE* second = KLIBCProcPopen("/bin/sh", "r", "-c", "sleep 0.5", nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    char line[16];
    EXPECT_NE(KLIBCProcFgets(line, sizeof line, first), nullptr);
    // End of file arrives although the second child still runs.
    EXPECT_EQ(KLIBCProcFgets(line, sizeof line, first), nullptr);
    EXPECT_EQ(KLIBCProcPclose(first), 0);
    EXPECT_EQ(KLIBCProcPclose(second), 0);
}

// The handler is empty but has to exist: an ignored signal would not interrupt a read, and the
// default action would end the process.
void on_alarm(int) {}

TEST(ProcRead, GivesUpAfterThreeInterruptions)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: reads are interrupted
    struct sigaction old {};
    ::sigaction(SIGALRM, &sa, &old);
    // The timer repeats every 20 ms because one alarm would interrupt the read once and then leave
    // it blocked on the empty pipe.
    itimerval every{{0, 20000}, {0, 20000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
    // A marker value: if it survives, the EINTR of the interrupted reads was not left behind in
    // errno.
    errno = 1234;
    char buf[4];
    EXPECT_EQ(KLIBCProcRead(fds[0], buf, sizeof buf), -1);
    EXPECT_EQ(errno, 1234);
    // A zero timer disarms it. This comes before the old handler returns, since a late SIGALRM
    // could then end the test.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(KLIBCProcWrite(fds[1], "ab", 2), 2);
    // Four bytes were asked for and two were there: a short read is returned as it is.
    EXPECT_EQ(KLIBCProcRead(fds[0], buf, sizeof buf), 2);
    EXPECT_EQ(KLIBCProcRead(-1, buf, 1), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(ProcPidFile, SignalsThroughPidFile)
{
    testing_util::TempDir t;
    EXPECT_EQ(KLIBCProcSignalByPidFile(t.write("empty", "none\n").c_str(), 0), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
    EXPECT_EQ(KLIBCProcReadPidFile(t.path("missing").c_str()), -1);
    std::string self = t.write("self", std::to_string(::getpid()) + "\n");
    EXPECT_EQ(KLIBCProcReadPidFile(self.c_str()), ::getpid());
    EXPECT_EQ(KLIBCProcIsAliveByPidFile(self.c_str()), 1);
    // The file names this very process, so the bad signal number has to be refused before anything
    // is sent.
    EXPECT_EQ(KLIBCProcSignalByPidFile(self.c_str(), -1), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_BAD_ARGUMENT);
}

}  // namespace
