// Another user of the appliance against a root run: what they leave at the
// fixed names in the shared /tmp (links, FIFOs, directories, files of their
// own) and long paths must neither steer the run nor change its outcome.
// Everything planted belongs to nobody (uid 65534).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <klib/conf.h>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Appliance;
using sandbox::PatchVersion;
using sandbox::PathStat;
using sandbox::Planted;
using sandbox::Result;
using sandbox::Sandbox;


// The planted thing is still there as it was, still the other user's.
void expectUntouched(const Sandbox& sb, const std::string& path, Planted kind, const std::string& content)
{
    // Looks at the entry itself without following it, so a link is judged as a link.
    PathStat st = sb.lstat(path);
    ASSERT_TRUE(st.exists) << path;
    EXPECT_EQ(st.uid, kNobody) << path;
    switch (kind) {
    case Planted::File:
        EXPECT_TRUE(S_ISREG(st.mode)) << path;
        EXPECT_EQ(sb.read(path), content) << path;
        break;
    case Planted::Link:
        EXPECT_TRUE(S_ISLNK(st.mode)) << path;
        EXPECT_EQ(sb.readLink(path), content) << path;
        break;
    case Planted::Fifo:
        EXPECT_TRUE(S_ISFIFO(st.mode)) << path;
        break;
    case Planted::Socket:
        EXPECT_TRUE(S_ISSOCK(st.mode)) << path;
        break;
    case Planted::Dir:
        EXPECT_TRUE(S_ISDIR(st.mode)) << path;
        break;
    }
}

// A file the run made for itself: root's, regular, readable by all and
// writable by root alone.
void expectRootsOwn(const Sandbox& sb, const std::string& path)
{
    PathStat st = sb.lstat(path);
    ASSERT_TRUE(st.exists) << path;
    EXPECT_EQ(st.uid, 0U) << path;
    EXPECT_TRUE(S_ISREG(st.mode)) << path;
    EXPECT_EQ(st.mode & 07777, 0644U) << path;
}

sandbox::RunOptions withTimeout()
{
    sandbox::RunOptions opts;
    opts.timeout = kTimeout;
    return opts;
}

// Platform fact markers, through the library at their fixed paths.
struct MarkerCase {
    const char* name;
    const char* planted;
    Planted kind;
    const char* content;  // file content or link target
    bool configYes;
    bool dualHead;  // KLIBCConfSupportDualHead, else KLIBCConfSystemDRRunning
    int answer;
    const char* made;  // the marker the call creates, or null
};

// Makes the test framework print a row by its name instead of dumping its bytes. It is found
// through the argument's type and so has to be in the same namespace as the struct.
[[maybe_unused]] void PrintTo(const MarkerCase& c, std::ostream* os)
{
    *os << c.name;
}

// In every row the answer follows the configuration, whatever was planted. A marker is created
// only if its name is free: where a link sits on the very name that the answer needs, made is null
// and the call has to do without. With the setting at yes and a foreign .not.dualhead, the answer
// is 1 and .dualhead is made beside it.
const MarkerCase kMarkers[] = {
    {"LinkAtNotDualHead", "/tmp/.not.dualhead", Planted::Link, "/etc/nologin", false, true, 0, nullptr},
    {"LinkAtDualHead", "/tmp/.dualhead", Planted::Link, "/etc/nologin", true, true, 1, nullptr},
    {"ForeignNotDualHeadIsIgnored", "/tmp/.not.dualhead", Planted::File, "", true, true, 1, "/tmp/.dualhead"},
    {"ForeignDualHeadIsIgnored", "/tmp/.dualhead", Planted::File, "", false, true, 0, "/tmp/.not.dualhead"},
    {"FifoAtDualHead", "/tmp/.dualhead", Planted::Fifo, "", false, true, 0, "/tmp/.not.dualhead"},
    {"LinkAtSystemDRRunning", "/tmp/.systemdr.running", Planted::Link, "/etc/nologin", true, false, 1, nullptr},
    {"LinkAtSystemDRNotRunning", "/tmp/.systemdr.not.running", Planted::Link, "/etc/nologin", true, false, 1,
     "/tmp/.systemdr.running"},
    {"ForeignSystemDRRunningIsIgnored", "/tmp/.systemdr.running", Planted::File, "", false, false, 0,
     "/tmp/.systemdr.not.running"},
};

class Markers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Markers, NeitherFollowedNorTrusted)
{
    const MarkerCase& c = GetParam();
    Sandbox sb;
    std::string yes = c.configYes ? "yes" : "no";
    // Dual-head support is read from the defaults file and the running state from the live one, so
    // both are written with the row's setting.
    sb.keyValues("/etc.defaults/kestinfo.conf", {"support_dual_head=\"" + yes + "\""});
    sb.keyValues("/etc/kestinfo.conf", {"runsystemdr=\"" + yes + "\""});
    sb.plant(c.planted, c.kind, c.content);
    bool dualHead = c.dualHead;
    Result r = sb.call(
        [dualHead] {
            ::umask(0);  // a created marker must not come out world-writable
            return dualHead ? KLIBCConfSupportDualHead() : KLIBCConfSystemDRRunning();
        },
        withTimeout());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, c.answer) << r.syslogText();
    expectUntouched(sb, c.planted, c.kind, c.content);
    // The planted links point to a file that does not exist, so an open that followed one while
    // creating the marker would leave it here.
    EXPECT_FALSE(sb.exists("/etc/nologin"));
    if (c.made != nullptr) {
        expectRootsOwn(sb, c.made);
    }
}

INSTANTIATE_TEST_SUITE_P(SharedTmp, Markers, ::testing::ValuesIn(kMarkers),
                         [](const auto& info) { return std::string(info.param.name); });

// The run asks for the dual-head fact after a failed recover patch backup.
TEST(SharedTmpRun, ForeignMarkerDoesNotTurnOffDualHeadRollback)
{
    Sandbox sb;
    std::string updater = sandbox::prepare(
        sb,
        [](Sandbox& s, Appliance& a, PatchVersion&) {
            a.dualHead = true;
            s.write(std::string(kPatchDir) + "/noflashupdate", "");
        },
        kPatchDir);
    sb.plant("/tmp/.not.dualhead", Planted::File);
    Result r = sb.run({updater}, withTimeout());
    EXPECT_EQ(r.status, 61) << r.syslogText();
    // The record carries the negated exit status, padded with blanks. The comparison covers the
    // padding as well.
    EXPECT_EQ(r.progress, "C:-61:      ");
    EXPECT_TRUE(r.logged("Failed to backup image"));
    expectUntouched(sb, "/tmp/.not.dualhead", Planted::File, "");
}

TEST(SharedTmpRun, LinkedMarkerCreatesNothingElsewhere)
{
    Sandbox sb;
    std::string updater = sandbox::prepare(
        sb, [](Sandbox& s, Appliance&, PatchVersion&) { s.write(std::string(kPatchDir) + "/noflashupdate", ""); },
        kPatchDir);
    sb.plant("/tmp/.not.dualhead", Planted::Link, "/etc/nologin");
    // A small update that still backs up the recover patch, which fails
    // here: not dual-head, so the run goes on and succeeds.
    Result r = sb.run({updater, "-r", "/volume1", "-i"}, withTimeout());
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.progress, "R:0:        ");
    // The marker's name is taken by a link, and the run must neither create the link's target nor
    // let the link change its result.
    EXPECT_FALSE(sb.exists("/etc/nologin"));
    expectUntouched(sb, "/tmp/.not.dualhead", Planted::Link, "/etc/nologin");
}

// The update message file, written by a run whose system partition is too
// small.

struct MessageCase {
    const char* name;
    Planted kind;
    const char* content;
    uid_t owner;
    std::string message;  // the message file afterwards
};

[[maybe_unused]] void PrintTo(const MessageCase& c, std::ostream* os)
{
    *os << c.name;
}

// The last two rows plant the same text and differ only in the owner. From nobody's file even the
// harmless key other is dropped, while root's file keeps it and has just its extramsg replaced.
const MessageCase kMessages[] = {
    {"LinkToRootOnlyFile", Planted::Link, "/etc/secret", kNobody, kSystemFull},
    {"Fifo", Planted::Fifo, "", kNobody, kSystemFull},
    {"ForeignFile", Planted::File, "other=1\nextramsg=\"old\"\n", kNobody, kSystemFull},
    // Root's own file is still rewritten in place of its key.
    {"RootsOwnFileKeepsOtherKeys", Planted::File, "other=1\nextramsg=\"old\"\n", 0,
     std::string("other=1\n") + kSystemFull},
};

class Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Message, PlantedThingIsReplacedUnread)
{
    const MessageCase& c = GetParam();
    Sandbox sb;
    // The extract size is what makes the system partition too small, which gives status 16 and the
    // message under test.
    std::string updater =
        sandbox::prepare(sb, [](Sandbox&, Appliance&, PatchVersion& p) { p.extractSize = 10000000; }, kPatchDir);
    // The file behind the link has an extramsg key of its own. A run that followed the link would
    // either carry root's text into the message or overwrite the key here; the checks at the end
    // cover both.
    sb.write("/etc/secret", "extramsg=\"root only\"\nsecret=hunter2\n", 0600);
    sb.plant("/tmp/update.message", c.kind, c.content, c.owner);
    Result r = sb.run({updater}, withTimeout());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 16) << r.syslogText();
    EXPECT_EQ(r.progress, "A:-16:      ");
    EXPECT_EQ(r.message, c.message);
    // Since the link itself is examined, a link left in place would fail the check for a regular
    // file even if its target held the right message.
    PathStat st = sb.lstat("/tmp/update.message");
    EXPECT_TRUE(S_ISREG(st.mode));
    EXPECT_EQ(st.uid, 0U);
    EXPECT_EQ(sb.read("/etc/secret"), "extramsg=\"root only\"\nsecret=hunter2\n");
    EXPECT_EQ(sb.lstat("/etc/secret").mode & 07777, 0600U);
}

INSTANTIATE_TEST_SUITE_P(SharedTmp, Message, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// The progress file, written by a run that fails its gate.
struct ProgressCase {
    const char* name;
    Planted kind;
    const char* content;
    bool lockHeld;  // the other user holds the file's lock for the whole run
};

[[maybe_unused]] void PrintTo(const ProgressCase& c, std::ostream* os)
{
    *os << c.name;
}

// The planted record in the first row is the one a successful run leaves. If it stayed, a reader
// would take this failing run for a success.
const ProgressCase kProgress[] = {
    {"ForeignFileWithItsLockHeld", Planted::File, "R:0:        ", true},
    {"LinkToRootFile", Planted::Link, "/etc/target", false},
    {"Fifo", Planted::Fifo, "", false},
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, ReplacedBeforeTheFirstRecord)
{
    const ProgressCase& c = GetParam();
    Sandbox sb;
    std::string updater =
        sandbox::prepare(sb, [](Sandbox&, Appliance& a, PatchVersion&) { a.build = 7500; }, kPatchDir);
    sb.write("/etc/target", "keep");
    sb.plant("/tmp/update.progress", c.kind, c.content);
    // Optional, so that a lock exists only for the row that asks for it and can be given up before
    // the checks.
    std::optional<sandbox::ForeignLock> holder;
    if (c.lockHeld) {
        holder.emplace(sb, "/tmp/update.progress");
        // Without this the row could pass with no lock in place and prove nothing.
        ASSERT_TRUE(holder->held());
    }
    // A run that waited for the lock on the planted file would end by timeout, because the holder
    // lets go only after the run has returned. Putting a new file at the name avoids the wait.
    Result r = sb.run({updater}, withTimeout());
    holder.reset();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 10) << r.syslogText();
    EXPECT_EQ(r.progress, "A:-10:      ");
    expectRootsOwn(sb, "/tmp/update.progress");
    EXPECT_EQ(sb.read("/etc/target"), "keep");
}

INSTANTIATE_TEST_SUITE_P(SharedTmp, Progress, ::testing::ValuesIn(kProgress),
                         [](const auto& info) { return std::string(info.param.name); });

// The PostgreSQL dump script of old builds is written where nobody else
// can put anything.
class DumpScript : public ::testing::TestWithParam<Planted> {};

TEST_P(DumpScript, RunsFromThePrivateWorkDirectory)
{
    Planted kind = GetParam();
    Sandbox sb;
    std::string updater = sandbox::prepare(
        sb,
        [](Sandbox& s, Appliance& a, PatchVersion&) {
            // This old build selects the database dump. The tools are replaced by fakes whose
            // calls are recorded, so the test can check what was executed and in which order.
            a.build = 5873;
            s.write(std::string(kPatchDir) + "/noflashupdate", "");
            s.fakeTool("/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh");
            s.fakeTool("/usr/bin/pg_dumpall");
        },
        kPatchDir);
    // Only a link needs content, namely its target; the directory and the file are planted empty.
    std::string content = kind == Planted::Link ? "/etc/target" : "";
    sb.write("/etc/target", "keep");
    sb.plant("/tmp/.@DDPGDUMP.sh", kind, content);
    Result r = sb.run({updater, "-g"}, withTimeout());
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_FALSE(r.logged("Failed to dump pgsql database.")) << r.syslogText();
    // The size is asserted before the calls are indexed, since a shorter list would be read past
    // its end.
    ASSERT_EQ(r.toolCalls.size(), 3U) << r.syslogText();
    EXPECT_EQ(r.toolCalls[0], "/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh start");
    // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
    // file name after -f is left open.
    EXPECT_EQ(r.toolCalls[1].rfind("/usr/bin/pg_dumpall -U postgres --disable-triggers -f ", 0), 0U);
    EXPECT_EQ(r.toolCalls[2], "/usr/kest/etc.defaults/rc.sysv/S20pgsql.sh stop");
    expectUntouched(sb, "/tmp/.@DDPGDUMP.sh", kind, content);
    EXPECT_EQ(sb.read("/etc/target"), "keep");
}

INSTANTIATE_TEST_SUITE_P(SharedTmp, DumpScript, ::testing::Values(Planted::Dir, Planted::Link, Planted::File),
                         [](const auto& info) {
                             switch (info.param) {
                             case Planted::Dir:
                                 return std::string("Directory");
                             case Planted::Link:
                                 return std::string("Link");
                             default:
                                 return std::string("ForeignFile");
                             }
                         });

// Long patch directories: no path is ever cut into another one.
TEST(LongPaths, ManutilOfAPatchDirectoryOf240Characters)
{
    // 240 characters: "%s/noflashupdate" still fits 255, "%s/updater_manutil" does not.
    std::string dir = "/volume1/" + std::string(60, 'p') + "/" + std::string(60, 'q') + "/" + std::string(60, 'r') +
                      "/" + std::string(48, 's');
    // The sum is 9 + 60 + 1 + 60 + 1 + 60 + 1 + 48. The marker file's path then has 254 characters
    // and the tool's has 256, just on either side of the limit, so the length has to be exact.
    ASSERT_EQ(dir.size(), 240U);
    Sandbox sb;
    std::string updater = sandbox::prepare(
        sb,
        [&dir](Sandbox& s, Appliance&, PatchVersion&) {
            s.write(dir + "/noflashupdate", "");
            s.fakeTool(dir + "/updater_manutil");
        },
        dir);
    Result r = sb.run({updater, "-g"}, withTimeout());
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.progress, "R:0:        ");
    ASSERT_EQ(r.toolCalls.size(), 1U);
    // The whole path must reach the command line, both as the program and as its first argument,
    // followed by the volume the patch lies on.
    EXPECT_EQ(r.toolCalls[0], dir + "/updater_manutil " + dir + " /volume1");
}

TEST(LongPaths, PatchDirectoryLongerThan255IsNotCutToItsParent)
{
    std::string parent = "/volume1/" + std::string(100, 'a') + "/" + std::string(100, 'b');
    // The parent has 210 characters and this directory 271. Linux itself accepts paths far longer
    // than that, so the refusal has to come from the updater's own limit.
    std::string dir = parent + "/" + std::string(60, 'c');
    Sandbox sb;
    std::string updater = sandbox::prepare(
        sb,
        [&](Sandbox& s, Appliance&, PatchVersion&) {
            s.write(dir + "/noflashupdate", "");
            // What the parent would run if it were taken for the patch.
            PatchVersion{}.write(s, parent);
            // With this marker, the patch files and the tool, the parent would work as a patch, so
            // a cut path would lead to a visible tool call and not to a chance failure.
            s.write(parent + "/noflashupdate", "");
            s.fakeTool(parent + "/updater_manutil");
        },
        dir);
    Result r = sb.run({updater, "-g"}, withTimeout());
    EXPECT_EQ(r.status, 3) << r.syslogText();
    EXPECT_EQ(r.progress, "A:-3:      ");
    EXPECT_TRUE(r.logged("fail to chdir, errno = 36, File name too long")) << r.syslogText();
    // No call at all shows that the parent was not used in place of the real directory.
    EXPECT_TRUE(r.toolCalls.empty());
}

TEST(LongPaths, RecoverRootLongerThanItsBufferFails)
{
    Sandbox sb;
    Appliance{}.apply(sb);
    // A slash and 40 letters make 41 characters, more than the 31 that a buffer of 32 bytes can
    // hold beside its terminating zero.
    std::string root = "/" + std::string(40, 'r');
    // The first 31 characters name a root that holds a sound recover patch.
    std::string cut = root.substr(0, 31) + "/.kest/patch";
    // A sound patch under the shortened name is the trap: if the root were cut silently,
    // verification would succeed there and the test would see no failure.
    sb.write(cut + "/VERSION", "buildnumber=\"7500\"\n");
    sb.checksumList(cut, {"VERSION"});
    std::string updater = sb.installUpdater(kPatchDir);
    Result r = sb.run({updater, "-a", root}, withTimeout());
    // An exit code of -1 appears as 255, since only its low eight bits are reported.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.logged("fail to verify recover patch at")) << r.syslogText();
}

// An inherited SIGCHLD disposition of SIG_IGN reaps children unseen.
TEST(Signals, IgnoredSigchldStillSeesChildFailures)
{
    Sandbox sb;
    std::string updater = sandbox::prepare(
        sb,
        [](Sandbox& s, Appliance&, PatchVersion&) {
            s.write(std::string(kPatchDir) + "/noflashupdate", "");
            // The tool fails with 4, a status the updater can learn only by waiting for its child.
            s.fakeTool(std::string(kPatchDir) + "/updater_manutil", "exit 4");
        },
        kPatchDir);
    sandbox::RunOptions opts = withTimeout();
    // With the signal ignored the kernel discards a child's status, and waiting then fails with
    // ECHILD. The updater has to undo the inherited setting to see the 4.
    opts.ignoreSigchld = true;
    Result r = sb.run({updater, "-g"}, opts);
    // The tool's failure is logged but does not fail the run, so the log line below is the real
    // evidence that the status was seen.
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("Fail to execute /volume1/upd@te/updater_manutil")) << r.syslogText();
}

}  // namespace
