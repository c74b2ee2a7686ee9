// The cluster library on a simulated appliance: markers, daemons, node
// status files, ha.conf and its cache, host names, serial numbers and the
// library's own log format.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <ha/ha.h>

#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Result;
using sandbox::Sandbox;

// Exercises the cluster library inside a simulated appliance. Apart from the HASnprintf test, each
// test writes configuration, marker and status files into a Sandbox, runs library functions
// through sb.call, and judges them by the lambda's return value, printed output, syslog lines and
// the files left behind. Files persist between calls on one Sandbox, so order matters: a marker or
// cache left by one call can decide the next. Several lambdas fold results into one small number
// that the expectation takes apart again.
constexpr uid_t kOtherUser = 1000;

void clusterConfig(Sandbox& sb, bool supportHa, bool runHa)
{
    sb.keyValues("/etc.defaults/kestinfo.conf", {std::string("support_ha=\"") + (supportHa ? "yes" : "no") + "\""});
    sb.keyValues("/etc/kestinfo.conf", {std::string("runha=\"") + (runHa ? "yes" : "no") + "\""});
    sb.mkdir("/run/kestsdk/lock");
}

// A cluster that runs, with both daemons alive (their pid is this test
// process), this node named node-a, and ha.conf naming both hosts.
void runningCluster(Sandbox& sb, const std::string& host1 = "node-b")
{
    sb.writableUsr();
    clusterConfig(sb, true, true);
    std::string pid = std::to_string(::getpid()) + "\n";
    sb.write("/var/run/corosync.pid", pid);
    sb.write("/var/run/pacemaker.pid", pid);
    sb.write("/tmp/.ha.hostname.original", "node-a\n");
    sb.mkdir(HA_CLUSTER_DIR, 0755);
    // An empty host1 still writes the line "host1=", which is how the EmptySecondHost row gets a
    // second host without a name.
    sb.keyValues(HA_CONF_FILE, {"host0=node-a", "host1=" + host1});
}

// lchown changes the link itself, so the target keeps its owner. The ASSERT leaves only this
// helper: a failed chown fails the test, but the caller carries on.
void plantForeignLink(Sandbox& sb, const std::string& target, const std::string& path)
{
    sb.symlink(target, path);
    ASSERT_EQ(::lchown(sb.host(path).c_str(), kOtherUser, kOtherUser), 0);
}

// Uses lstat so that a link reports its own owner, not its target's. On failure st is still zeroed
// and the result reads as uid 0, so only the EXPECT here tells that apart from root.
uid_t ownerOf(Sandbox& sb, const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(sb.host(path).c_str(), &st), 0);
    return st.st_uid;
}

TEST(HaRunning, ConfigOffCreatesMarkerThenSkipsConfig)
{
    Sandbox sb;
    clusterConfig(sb, true, false);
    EXPECT_EQ(sb.call([] { return HAIsRunning(); }).status, 0);
    ASSERT_TRUE(sb.exists(HA_NOT_RUNNING_MARKER));
    // The marker now answers, whatever the configuration says.
    sb.keyValues("/etc/kestinfo.conf", {"runha=\"yes\""});
    EXPECT_EQ(sb.call([] { return HAIsRunning(); }).status, 0);
    // With the marker gone the configuration is consulted again. It now says yes, so the answer
    // turns to 1 and no new marker may appear.
    sb.remove(HA_NOT_RUNNING_MARKER);
    EXPECT_EQ(sb.call([] { return HAIsRunning(); }).status, 1);
    EXPECT_FALSE(sb.exists(HA_NOT_RUNNING_MARKER));
}

TEST(HaRunning, RunningMarkerWinsOverConfig)
{
    Sandbox sb;
    // Both switches are off, so a 1 below can come only from the marker.
    clusterConfig(sb, false, false);
    sb.write(HA_RUNNING_MARKER, "");
    EXPECT_EQ(sb.call([] { return HAIsRunning(); }).status, 1);
    // Running is not enough to be active: without the role marker the answer stays 0.
    EXPECT_EQ(sb.call([] { return HAIsActive(); }).status, 0);
    sb.write(HA_ROLE_ACTIVE_MARKER, "");
    EXPECT_EQ(sb.call([] { return HAIsActive(); }).status, 1);
}

TEST(HaRunning, PlantedMarkersNeitherRedirectNorForge)
{
    Sandbox sb;
    clusterConfig(sb, true, false);
    sb.write("/etc/victim", "keep\n");
    plantForeignLink(sb, "/etc/victim", HA_NOT_RUNNING_MARKER);
    sb.write(HA_RUNNING_MARKER, "");
    ASSERT_EQ(::chown(sb.host(HA_RUNNING_MARKER).c_str(), kOtherUser, kOtherUser), 0);
    // The target does not exist, so anything created through the link would show up as
    // /tmp/nowhere.
    plantForeignLink(sb, "/tmp/nowhere", "/tmp/ha_role_active");

    // One call meets all three planted names. The not-running marker is rewritten although only
    // the active state was asked for, so the active check goes through the running check.
    EXPECT_EQ(sb.call([] { return HAIsActive(); }).status, 0);
    // The link was replaced by a marker of our own; its target is untouched.
    EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
    EXPECT_FALSE(sb.exists("/tmp/nowhere"));
    struct stat st {};
    // stat would follow a surviving link to the regular file /etc/victim and the check below would
    // pass; lstat looks at the name itself.
    ASSERT_EQ(::lstat(sb.host(HA_NOT_RUNNING_MARKER).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0U);
}

TEST(HaStack, OneDaemonMeansNotRunningAndIsLogged)
{
    Sandbox sb;
    runningCluster(sb);
    sb.remove("/var/run/pacemaker.pid");
    Result r = sb.call([] { return HAGetClusterStatus(); });
    EXPECT_EQ(r.status, CLUSTER_NOT_RUNNING);
    bool found = false;
    for (const auto& l : r.syslog) {
        // Only the start and the tail of the message are compared, because the text between them
        // is not fixed here. rfind with position 0 is a prefix test.
        if (l.text.rfind("[HA-ERROR] ha:", 0) == 0 && l.text.find(": ERROR. corosync:1. pcmk:0.") != std::string::npos) {
            // Priority 3 is LOG_ERR. The result is assigned, not accumulated, so if several lines
            // match, the last one decides.
            found = l.priority == 3;
        }
    }
    EXPECT_TRUE(found) << r.syslogText();
}

// One row of the status table. first and second are the expected states of host0 and host1,
// cluster is the expected HAGetClusterStatus result, and passive the expected HAHasPassive result,
// which may be -1. name becomes part of the test name, so it must be unique and hold only letters,
// digits or underscores.
struct ClusterCase {
    const char* name;
    const char* status;  // node status file, null for none
    const char* host1;
    int first;
    int second;
    int cluster;
    int passive;
};

const ClusterCase kClusterCases[] = {
    {"BothOnline", "node-a: ONLINE\nnode-b: ONLINE\n", "node-b", 3, 3, 1, 1},
    {"SecondOfflineUnclean", "node-a:ONLINE\nnode-b:OFFLINE UNCLEAN\n", "node-b", 3, 6, 2, 1},
    {"SecondOfflineStandby", "node-a:ONLINE\nnode-b:OFFLINE STANDBY\n", "node-b", 3, 5, 2, 1},
    {"EmptySecondHost", "node-a: ONLINE\n", "", 3, 2, 5, 0},
    {"StandbyIsWarning", "node-a: ONLINE STANDBY\nnode-b: ONLINE\n", "node-b", 4, 3, 2, 1},
    {"FailureWins", "node-a: ONLINE ONFAIL\nnode-b: ONLINE\n", "node-b", 7, 3, 3, -1},
    {"LastLineWins", "node-a: OFFLINE\nnode-b: ONLINE\nnode-a: ONLINE\n", "node-b", 3, 3, 1, 1},
    {"MissingHostIsUnknown", "node-a: ONLINE\nnode-b PENDING\n", "node-b", 3, 0, 2, 1},
    {"NameIsCaseSensitive", "NODE-A: ONLINE\nnode-b: ONLINE\n", "node-b", 0, 3, 2, 1},
    {"NoStatusFile", nullptr, "node-b", 0, 0, 2, 1},
};

class ClusterStatus : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterStatus, Table)
{
    const ClusterCase& c = GetParam();
    Sandbox sb;
    runningCluster(sb, c.host1);
    if (c.status != nullptr) {
        sb.write(HA_NODE_STATUS_FILE, c.status);
    }
    Result r = sb.call([] {
        return HAGetNodeState(HA_NODE_HOST0) * 16 + HAGetNodeState(HA_NODE_HOST1);
    });
    // Two states travel in one number: SecondOfflineUnclean expects 3 * 16 + 6 = 54.
    EXPECT_EQ(r.status, c.first * 16 + c.second) << r.syslogText();
    EXPECT_EQ(sb.call([] { return HAGetClusterStatus(); }).status, c.cluster);
    // Adding 1 turns the -1 of the FailureWins row into 0.
    EXPECT_EQ(sb.call([] { return HAHasPassive() + 1; }).status, c.passive + 1);
    // This node is node-a: the local and peer selectors follow the names.
    EXPECT_EQ(sb.call([] { return HAGetNodeState(HA_NODE_LOCAL); }).status, c.first);
    EXPECT_EQ(sb.call([] { return HAGetNodeState(HA_NODE_REMOTE); }).status, c.host1[0] == '\0' ? 2 : c.second);
}

INSTANTIATE_TEST_SUITE_P(Ha, ClusterStatus, ::testing::ValuesIn(kClusterCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HaNodeState, NotRunningAndUnknownNode)
{
    Sandbox sb;
    clusterConfig(sb, false, false);
    Result r = sb.call([] { return HAGetNodeState(1) * 10 + HAGetNodeState(2); });
    // Read as digits: with the cluster off, selector 1 gives 1 and selector 2 gives 2. The next
    // sum expects the same from 3 and 4, and 0 from the unknown selector 0.
    EXPECT_EQ(r.status, 12);
    r = sb.call([] { return HAGetNodeState(3) * 10 + HAGetNodeState(4) + HAGetNodeState(0) * 100; });
    EXPECT_EQ(r.status, 12);
    Sandbox other;
    runningCluster(other);
    // Replaces the name node-a. node-z is neither host0 nor host1, so the local node cannot be
    // resolved although both hosts are listed as online.
    other.write("/tmp/.ha.hostname.original", "node-z\n");
    other.write(HA_NODE_STATUS_FILE, "node-a: ONLINE\nnode-b: ONLINE\n");
    r = other.call([] { return HAGetNodeState(HA_NODE_LOCAL); });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.logged("[HA-INFO] node:")) << r.syslogText();
    EXPECT_TRUE(r.logged(": Failed to check node 1")) << r.syslogText();
}

TEST(HaLog, FormatAndPriority)
{
    Sandbox sb;
    Result r = sb.call([] { return HAGetCrmNodeFlags("node-a"); });
    EXPECT_EQ(r.status, 0);
    // Must be an ASSERT, since the lines below index the first entry. No status file was written,
    // so the open fails with ENOENT.
    ASSERT_EQ(r.syslog.size(), 1U) << r.syslogText();
    EXPECT_EQ(r.syslog[0].priority, 3);
    EXPECT_EQ(r.syslog[0].text.rfind("[HA-ERROR] node:", 0), 0U) << r.syslog[0].text;
    EXPECT_NE(r.syslog[0].text.find(": Failed to open /tmp/ha/ha_node_status: No such file or directory"),
              std::string::npos)
        << r.syslog[0].text;
}

TEST(HaHostname, RecordedNamesThenKernelNameWithoutDomain)
{
    Sandbox sb;
    sb.mkdir("/run/kestsdk/lock");
    sb.write(HA_HOSTNAME_VAR, "recorded\n");
    // The new UTS namespace keeps the changed host name away from the machine's own. The tens
    // digit is the library's return code and the units digit the source, 1 for the recorded name
    // and 2 for the kernel's, so 11 is rc 1 with "recorded". 100 means the setup failed, 99 an
    // unexpected name.
    auto get = [] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("kern.example.com", 16) != 0) {
            return 100;
        }
        char name[64];
        int rc = HAGetLocalHostname(name);
        if (std::strcmp(name, "recorded") == 0) {
            return rc * 10 + 1;
        }
        if (std::strcmp(name, "kern") == 0) {
            return rc * 10 + 2;
        }
        return 99;
    };
    EXPECT_EQ(sb.call(get).status, 11);
    // The first file that opens decides, even when its line is empty.
    sb.write(HA_HOSTNAME_TMP, "");
    // HA_HOSTNAME_VAR still says "recorded", yet the empty file ends the search and the kernel
    // name is used, cut at its first dot.
    EXPECT_EQ(sb.call(get).status, 12);
    sb.remove(HA_HOSTNAME_TMP);
    sb.remove(HA_HOSTNAME_VAR);
    EXPECT_EQ(sb.call(get).status, 12);
}

TEST(HaConf, CacheFilledAndUsed)
{
    Sandbox sb;
    sb.writableUsr();
    sb.keyValues(HA_CONF_FILE, {"host0=alpha", "corosync_key=secret", "ha_if3=eth3", "host1=\"beta\""});
    // Builds a lambda for one key; it turns the library's 0 for success into 1 and prints the
    // value without a newline so that r.out can be compared exactly.
    auto get = [](int type, int index) {
        return [type, index] {
            char v[64];
            if (HAConfGet(type, index, v, sizeof v) != 0) {
                return 0;
            }
            std::printf("%s", v);
            return 1;
        };
    };
    Result r = sb.call(get(HA_CONF_HOST0, 0));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "alpha");
    EXPECT_EQ(sb.read(HA_CONF_CACHE), "host0=alpha\n");
    EXPECT_EQ(sb.call(get(HA_CONF_HOST1, 0)).out, "beta");
    EXPECT_EQ(sb.call(get(HA_CONF_COROSYNC_KEY, 0)).out, "secret");
    EXPECT_EQ(sb.call(get(HA_CONF_HA_IF, 3)).out, "eth3");
    // Each value is added as it is asked for, without its quotes, and the index becomes part of
    // the key, as in ha_if3. The corosync key was served above but is kept out of the cache.
    EXPECT_EQ(sb.read(HA_CONF_CACHE), "host0=alpha\nhost1=beta\nha_if3=eth3\n");
    // The cache answers before ha.conf does.
    sb.keyValues(HA_CONF_FILE, {"host0=gamma"});
    EXPECT_EQ(sb.call(get(HA_CONF_HOST0, 0)).out, "alpha");
    // Bad types and indexes.
    for (auto [type, index] : {std::pair{-1, 0}, {41, 0}, {49, 0}, {HA_CONF_HA_IF, 12}, {HA_CONF_HA_IF, -1}}) {
        EXPECT_EQ(sb.call(get(type, index)).status, 0) << type << " " << index;
    }
    EXPECT_EQ(sb.call(get(HA_CONF_HA_SN, 0)).status, 0);
    // A value of 1024 bytes or more counts as missing.
    sb.keyValues(HA_CONF_FILE, {"ha_model=" + std::string(1100, 'm')});
    EXPECT_EQ(sb.call(get(15, 0)).status, 0);
}

TEST(HaConf, PlantedCacheNeitherRedirectsNorForges)
{
    Sandbox sb;
    sb.writableUsr();
    sb.keyValues(HA_CONF_FILE, {"host0=alpha", "host1=beta"});
    sb.write("/etc/victim", "keep\n");
    plantForeignLink(sb, "/etc/victim", HA_CONF_CACHE);
    auto host = [](int type) {
        return [type] {
            char v[64];
            return HAConfGet(type, 0, v, sizeof v) == 0 && std::strcmp(v, type == HA_CONF_HOST0 ? "alpha" : "beta") == 0
                       ? 1
                       : 0;
        };
    };
    EXPECT_EQ(sb.call(host(HA_CONF_HOST0)).status, 1);
    EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
    EXPECT_EQ(ownerOf(sb, HA_CONF_CACHE), 0U);
    EXPECT_EQ(sb.read(HA_CONF_CACHE), "host0=alpha\n");
    // Another user's file with forged values is neither read nor kept.
    sb.write(HA_CONF_CACHE, "host1=evil\nextra=1\n");
    ASSERT_EQ(::chown(sb.host(HA_CONF_CACHE).c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(sb.call(host(HA_CONF_HOST1)).status, 1);
    EXPECT_EQ(sb.read(HA_CONF_CACHE), "host1=beta\n");
    EXPECT_EQ(ownerOf(sb, HA_CONF_CACHE), 0U);
}

TEST(HaSerial, ConfThenKernel)
{
    Sandbox sb;
    sb.writableUsr();
    auto sn = [](int size) {
        return [size] {
            // The "x" shows whether the library cleared the buffer when it had nothing to deliver.
            char v[64] = "x";
            int rc = ha_get_sn(0, v, size);
            std::printf("%s", v);
            return rc + 1;
        };
    };
    sb.write(HA_KERNEL_SERIAL, "KS12345\n");
    Result r = sb.call(sn(64));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "KS12345");
    EXPECT_TRUE(r.logged("Failed to get HA serial number from conf."));
    // "KS12345" has 7 characters and needs 8 bytes with its terminator. The call still succeeds
    // but yields an empty string, not a cut serial.
    r = sb.call(sn(7));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    sb.keyValues(HA_CONF_FILE, {"ha_sn=CLUSTER9"});
    EXPECT_EQ(sb.call(sn(64)).out, "CLUSTER9");
    sb.remove(HA_CONF_FILE);
    // The cache goes too, since a serial kept there could answer after ha.conf is gone.
    sb.remove(HA_CONF_CACHE);
    sb.remove(HA_KERNEL_SERIAL);
    r = sb.call(sn(64));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.logged("Failed to get serial number"));
    EXPECT_EQ(sb.call(sn(0)).status, 0);
}

TEST(HaSnprintf, ReportsCut)
{
    char buf[4];
    EXPECT_EQ(HASnprintf(buf, sizeof buf, "%s", "abc"), 3);
    // "abcd" needs 5 bytes with its terminator; plain snprintf would return 4 here, not -1.
    EXPECT_EQ(HASnprintf(buf, sizeof buf, "%s", "abcd"), -1);
    EXPECT_EQ(HASnprintf(nullptr, 4, "x"), -1);
}

}  // namespace
