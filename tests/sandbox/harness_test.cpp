// The simulated appliance itself: fake tools, the system log, limits.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Result;
using sandbox::Sandbox;

// Checks the sandbox that other tests build on, by running shell commands, and once the updater,
// through sb.run and comparing the Result with what they did. Fake tools are set up first and can
// then be told to fail or hang; output, tool calls, syslog and the progress file all come back in
// the Result.
TEST(Harness, FakeToolsRecordFailAndHang)
{
    Sandbox sb;
    sb.fakeTool("/usr/kest/bin/kestpkg", "echo listed");
    sb.fakeTool("/sbin/sfdisk");
    Result r = sb.run({"/bin/sh", "-c", "/usr/kest/bin/kestpkg list --all; /sbin/sfdisk -l /dev/sda; echo rc=$?"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "listed\nrc=0\n");
    EXPECT_EQ(r.toolCalls, (std::vector<std::string>{"/usr/kest/bin/kestpkg list --all", "/sbin/sfdisk -l /dev/sda"}));

    // Failures and hangs are set by bare tool name, while fakeTool takes the full path.
    sb.failTool("sfdisk", 3);
    r = sb.run({"/bin/sh", "-c", "/sbin/sfdisk; echo rc=$?"});
    EXPECT_EQ(r.out, "rc=3\n");

    sb.hangTool("kestpkg");
    sandbox::RunOptions opts;
    opts.timeout = std::chrono::milliseconds(300);
    r = sb.run({"/usr/kest/bin/kestpkg"}, opts);
    EXPECT_TRUE(r.timedOut);
    EXPECT_NE(r.status, 0);
}

TEST(Harness, HostSystemStaysUntouchedAndLimitsHold)
{
    auto hostFile = [](const char* path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        // The open flag is kept beside the content so that a missing file differs from an empty
        // one.
        return std::make_pair(static_cast<bool>(in), ss.str());
    };
    auto before = hostFile("/tmp/update.progress");
    Sandbox sb;
    sb.tmpfs("/volume1", 64 * 1024);
    Result r = sb.run({"/bin/sh", "-c",
                       "echo x > /tmp/update.progress && logger -t t hello; "
                       "dd if=/dev/zero of=/volume1/big bs=1k count=256 2>/dev/null; echo dd=$?"});
    EXPECT_EQ(r.progress, "x\n");
    // dd writes 256 KiB into a 64 KiB tmpfs, so it must fail with 1.
    EXPECT_NE(r.out.find("dd=1"), std::string::npos) << r.out;
    EXPECT_TRUE(r.logged("hello")) << r.syslogText();
    EXPECT_EQ(hostFile("/tmp/update.progress"), before);
}

// The sandbox's own reads and writes of the appliance's files go where the
// appliance's programs would reach: a link its programs made, absolute or
// climbing with "..", never leads to this machine's files (here another
// sandbox's, standing in for them).
TEST(Harness, LinksInTheApplianceResolveWithinIt)
{
    Sandbox sb;
    Sandbox machine;
    machine.write("/secret", "S");
    sb.symlink(machine.host("/"), "/etc/out");       // this machine's directory, by its own name
    sb.symlink("../../../../..", "/a/b/up");          // past the root
    sb.symlink("/loop2", "/loop1");
    sb.symlink("/loop1", "/loop2");

    EXPECT_EQ(sb.read("/etc/out/secret"), "");
    sb.write("/etc/out/planted", "x");
    EXPECT_FALSE(machine.exists("/planted"));
    EXPECT_EQ(sb.read(machine.host("/planted")), "x");  // where the appliance sees it
    sb.symlink(machine.host("/secret"), "/tmp/progress");
    EXPECT_EQ(sb.read("/tmp/progress"), "");
    EXPECT_EQ(sb.host("/a/b/up/etc/out"), sb.root() + "/etc/out");
    EXPECT_EQ(sb.resolved("/a/b/up/etc"), sb.root() + "/etc");
    EXPECT_TRUE(sb.lstat("/etc/out").exists);  // the last component is the link itself
    EXPECT_THROW((void)sb.host("/loop1/x"), std::runtime_error);
    sb.plant("/tmp/fifo", sandbox::Planted::Fifo);
    EXPECT_EQ(sb.read("/tmp/fifo"), "");  // not waited on
    EXPECT_EQ(machine.read("/secret"), "S");
    // A mount point's name as the kernel lists it (a space as \040) is the
    // name, not another path.
    sb.tmpfs("/with space", size_t{1} << 20);
    EXPECT_TRUE(sb.mounted("/with space"));
}

// A program that floods its output is kept to 16 MiB of it, and runs to
// its end.
TEST(Harness, FloodedOutputIsCut)
{
    Sandbox sb;
    Result r = sb.run({"/bin/sh", "-c", "head -c 20971520 /dev/zero; echo done >&2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "done\n");
    EXPECT_LT(r.out.size(), size_t{17} << 20);
    EXPECT_NE(r.out.find("[the rest was not kept: more than 16 MiB]"), std::string::npos);
}

TEST(Harness, NcqScriptFailureIsIgnored)
{
    Sandbox sb;
    sandbox::Appliance a;
    a.networkInstall = true;
    a.apply(sb);
    sb.fakeTool("/usr/kest/etc/rc.d/J30DisableNCQ.sh");
    sb.failTool("J30DisableNCQ.sh", 1);
    std::string updater = sb.installUpdater(a.patchDir);
    Result r = sb.run({updater, "-a", "/mnt"});
    EXPECT_FALSE(r.logged("Disable NCQ done"));
    // A call without arguments is recorded with a trailing space.
    EXPECT_EQ(r.toolCalls, (std::vector<std::string>{"/usr/kest/etc/rc.d/J30DisableNCQ.sh "}));
    EXPECT_EQ(r.status, 255);
}

}  // namespace
