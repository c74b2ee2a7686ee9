// Platform facts and the progress channel, at their fixed paths inside a
// sandbox, and the locked writer on its own.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <klib/conf.h>

#include "fixture.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/shared/updater_progress.h"

namespace {

// Runs the platform questions and the progress calls against files at their fixed paths, so nearly
// all of it happens inside a sandbox. The tests write the configuration or marker files first,
// make the call inside, and then look at its status and at the files it left. The locked writer
// takes any path and is tested in a temporary directory, with a forked process holding the lock.
// There the inode number tells a write in place from a new file.
TEST(PlatformFacts, YesAnswers)
{
    sandbox::Sandbox sb;
    sb.keyValues("/etc.defaults/kestinfo.conf", {"a=\"YES\"", "b=yess", "support_dual_head=yes", "ali_kos=YES"});
    // The returned number names the first answer that was wrong. Ordinary keys accept "YES" in
    // quotes and capitals, but not "yess". The dual head question must come before the last test,
    // which looks for the marker that it leaves in /tmp.
    sandbox::Result r = sb.call([] {
        if (KLIBCConfKeyIsYes("a") != 1) return 1;
        if (KLIBCConfKeyIsYes("b") != 0) return 2;
        if (KLIBCConfKeyIsYes("missing") != 0) return 3;
        if (KLIBCConfIsAliKos() != 0) return 4;  // exact "yes" only
        if (KLIBCConfSupportDualHead() != 1) return 5;
        return ::access("/tmp/.dualhead", F_OK) == 0 ? 0 : 6;
    });
    EXPECT_EQ(r.status, 0);
}

TEST(PlatformFacts, MarkerFileWinsOverConfiguration)
{
    // The marker says not running and the configuration says yes, and the marker decides. Once it
    // is removed, the configuration gives 1, and that answer leaves a marker of its own.
    sandbox::Sandbox sb;
    sb.keyValues("/etc/kestinfo.conf", {"runsystemdr=yes"});
    sb.write("/tmp/.systemdr.not.running", "");
    EXPECT_EQ(sb.call([] { return KLIBCConfSystemDRRunning(); }).status, 0);
    sb.remove("/tmp/.systemdr.not.running");
    EXPECT_EQ(sb.call([] { return KLIBCConfSystemDRRunning(); }).status, 1);
    EXPECT_TRUE(sb.exists("/tmp/.systemdr.running"));
}

TEST(Progress, RecordFormat)
{
    sandbox::Sandbox sb;
    // A percentage above 100 is cut to 100, while a negative one is kept as it is.
    EXPECT_EQ(sb.call([] { return UPDTSetProgress('C', 130); }).status, 0);
    EXPECT_EQ(sb.read("/tmp/update.progress"), "C:100:      ");
    sb.call([] { return UPDTSetProgress('C', -26); });
    EXPECT_EQ(sb.read("/tmp/update.progress"), "C:-26:      ");
    // The shorter record follows a longer one. The file must read "C:0:" with blanks up to twelve
    // characters, with no digit left over from the 100.
    sb.call([] {
        UPDTSetProgress('P', 100);
        return UPDTSetProgress('C', 0);
    });
    EXPECT_EQ(sb.read("/tmp/update.progress"), "C:0:        ");
}

TEST(Progress, MessageKeepsOtherKeys)
{
    // Only the value of extramsg is replaced, inside its quotes; the line before it stays.
    sandbox::Sandbox sb;
    sb.write("/tmp/update.message", "other=1\nextramsg=\"old\"\n");
    sb.call([] { return UPDTSetMessage("Please reboot the system and upgrade immediately."); });
    EXPECT_EQ(sb.read("/tmp/update.message"),
              "other=1\nextramsg=\"Please reboot the system and upgrade immediately.\"\n");
}

// A reader that holds the lock keeps its file; the name gets a new file
// with the record, which the next write then updates in place.
TEST(WriteLocked, BusyLockPutsTheRecordInANewFile)
{
    testing_util::TempDir t;
    std::string p = t.write("progress", "A:10:      ");
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    int go[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        // The child opens the file itself, after the fork, because a flock belongs to the open
        // file description. One inherited from the parent would be shared by both processes.
        int fd = ::open(p.c_str(), O_RDONLY);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)::write(go[1], &c, 1);
        (void)::read(done[0], &c, 1);
        // What the holder's own file says after the write.
        char held[16] = {};
        (void)::pread(fd, held, sizeof held - 1, 0);
        ::_exit(std::string(held) == "A:10:      " ? 0 : 1);
    }
    char c;
    // Waits until the lock is really held. Without this the write could come first, find the file
    // free and go in place.
    ASSERT_EQ(::read(go[0], &c, 1), 1);
    EXPECT_EQ(UPDTWriteLocked(p.c_str(), "P:0:      ", true), 0);
    EXPECT_EQ(t.read("progress"), "P:0:      ");
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    // The holder still has the old file open, so its inode number cannot have been given to the
    // new file.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0644U);
    ASSERT_EQ(::write(done[1], &c, 1), 1);
    int status = -1;
    ::waitpid(holder, &status, 0);
    // Status 0 means that the holder still read the old record through its own descriptor. Its end
    // also gives up the lock, which the next write needs.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // No lock held now: the record goes in place, over the longer one.
    EXPECT_EQ(UPDTWriteLocked(p.c_str(), "C:9:      ", false), 0);
    EXPECT_EQ(t.read("progress"), "C:9:      ");
    struct stat last {};
    ASSERT_EQ(::stat(p.c_str(), &last), 0);
    EXPECT_EQ(last.st_ino, after.st_ino);
    for (int fd : {go[0], go[1], done[0], done[1]}) {
        ::close(fd);
    }
}

TEST(WriteLocked, MissingFileIsCreated)
{
    testing_util::TempDir t;
    EXPECT_EQ(UPDTWriteLocked(t.path("missing").c_str(), "A:0:      ", false), 0);
    EXPECT_EQ(t.read("missing"), "A:0:      ");
    // The file is created, but a missing directory above it is not.
    EXPECT_EQ(UPDTWriteLocked(t.path("no/dir").c_str(), "A:0:      ", false), -1);
}

}  // namespace
