// Names the run uses that another user (uid 65534, who may write the shared
// /tmp) took first: the cluster directory /tmp/ha and the files in it, the
// cluster cache, the active-role and skip markers, and the status files the
// front end reads. One table per family of what they leave there; in every
// row the thing planted and everything outside stay as they were, the step
// reports its true outcome, the front end reads the run's own last record,
// message and reason, and nothing hangs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/cluster.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

using sandbox::Appliance;
using sandbox::PatchVersion;
using sandbox::PathStat;
using sandbox::Planted;
using sandbox::Result;
using sandbox::Sandbox;

constexpr const char* kReason = "/tmp/customized_reason";

constexpr const char* kSecret = "extramsg=\"root only\"\nsecret=hunter2\n";
constexpr const char* kTheirScript = "#!/bin/sh\necho theirs\n";

// What the run is asked to do, on an appliance made for it.
enum class Run {
    RefusedUpgrade,   // the gate refuses the patch (same build): 10
    SystemTooSmall,   // the system partition is too small: 16, with a message
    GroupUpgrade,     // an upgrade that succeeds
    FullVolumeDr,     // -p while disaster recovery runs: blocked
    FullVolumeCluster,  // -p on a running cluster, installed build too old: blocked when the checks run
    PreHooks,         // -k pre on the active node of a healthy built-in cluster
    SaveDiskInfo,     // the hook that keeps the peer's disk information
};

// Whoever planted what, and how to tell it is still there as it was.
class Planter {
public:
    explicit Planter(Sandbox& sb) : sb_(sb) {}

    void file(const std::string& path, const std::string& content = "theirs\n")
    {
        sb_.plant(path, Planted::File, content, kNobody);
        items_.push_back({path, Planted::File, content, {}});
    }
    void link(const std::string& path, const std::string& target)
    {
        sb_.plant(path, Planted::Link, target, kNobody);
        items_.push_back({path, Planted::Link, target, {}});
    }
    void fifo(const std::string& path)
    {
        sb_.plant(path, Planted::Fifo, {}, kNobody);
        items_.push_back({path, Planted::Fifo, {}, {}});
    }
    // A directory of theirs holding one file of theirs.
    void dir(const std::string& path, const std::string& inner = "inside", const std::string& content = "theirs\n")
    {
        sb_.plant(path, Planted::Dir, {}, kNobody);
        sb_.plant(path + "/" + inner, Planted::File, content, kNobody);
        items_.push_back({path, Planted::Dir, content, inner});
    }
    // A second name for a file of root's: what another user may make on a
    // kernel that does not protect hard links.
    void hardLink(const std::string& path, const std::string& target)
    {
        sb_.remove(path);
        ASSERT_EQ(::link(sb_.host(target).c_str(), sb_.host(path).c_str()), 0) << path;
        hardLinked_.push_back({target, sb_.read(target)});
    }

    void expectKept() const
    {
        for (const Item& i : items_) {
            std::string at = where(i.path);
            ASSERT_FALSE(at.empty()) << i.path << " is gone";
            PathStat st = sb_.lstat(at);
            EXPECT_EQ(st.uid, kNobody) << at;
            switch (i.kind) {
            case Planted::File:
                EXPECT_TRUE(S_ISREG(st.mode)) << at;
                EXPECT_EQ(sb_.read(at), i.content) << at;
                break;
            case Planted::Link:
                EXPECT_TRUE(S_ISLNK(st.mode)) << at;
                EXPECT_EQ(sb_.readLink(at), i.content) << at;
                break;
            case Planted::Fifo:
                EXPECT_TRUE(S_ISFIFO(st.mode)) << at;
                break;
            case Planted::Socket:
                EXPECT_TRUE(S_ISSOCK(st.mode)) << at;
                break;
            case Planted::Dir:
                EXPECT_TRUE(S_ISDIR(st.mode)) << at;
                EXPECT_EQ(sb_.read(at + "/" + i.inner), i.content) << at;
                break;
            }
        }
        for (const auto& [target, content] : hardLinked_) {
            EXPECT_EQ(sb_.read(target), content) << target;
        }
    }

private:
    struct Item {
        std::string path;
        Planted kind;
        std::string content;
        std::string inner;
    };

    // The planted thing at its name, or where it was moved out of the way.
    std::string where(const std::string& path) const
    {
        if (sb_.lstat(path).uid == kNobody && sb_.exists(path)) {
            return path;
        }
        std::filesystem::path p(path);
        std::string prefix = p.filename().string() + ".moved.";
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(sb_.host(p.parent_path().string()), ec)) {
            if (e.path().filename().string().rfind(prefix, 0) == 0) {
                return (p.parent_path() / e.path().filename()).string();
            }
        }
        return {};
    }

    Sandbox& sb_;
    std::vector<Item> items_;
    std::vector<std::pair<std::string, std::string>> hardLinked_;
};

struct Row {
    const char* name;
    Run run;
    std::function<void(Sandbox&, Planter&)> plant;
    int status;
    const char* progress;  // the front end's last record; null when the run writes none
    const char* message;   // the message file; null when not asked
    const char* reason;    // the customized reason file; null when not asked
    std::vector<const char*> logs;
    // What else the row asks of the appliance afterwards.
    std::function<void(const Sandbox&, const Result&)> check;
};

[[maybe_unused]] void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

// The appliance the run needs; the updater's path (empty for a library call).
std::string prepare(Sandbox& sb, Run run)
{
    sb.write("/etc/victim", "keep\n");
    sb.write("/etc/secret", kSecret, 0600);
    auto fullVolume = [&sb](bool cluster) {
        sb.writableUsr();
        sb.keyValues(std::string(kPatchDir) + "/texts/enu/strings",
                     {"not_enough_version=\"Please install %s first.\"", "block_new_kos_dr_desc=DR",
                      "must_read_description_short=NOTE"});
        return sandbox::prepare(
            sb,
            [cluster](Sandbox& s, Appliance& a, PatchVersion&) {
                a.systemPartitionBytes = 0;
                if (cluster) {
                    s.write("/tmp/.ha.running", "");
                    a.build = 7000;
                } else {
                    s.write("/tmp/.systemdr.running", "");
                }
            },
            kPatchDir);
    };
    switch (run) {
    case Run::RefusedUpgrade:
        return sandbox::prepare(sb, [](Sandbox&, Appliance& a, PatchVersion&) { a.build = 7500; }, kPatchDir);
    case Run::SystemTooSmall:
        return sandbox::prepare(sb, [](Sandbox&, Appliance&, PatchVersion& p) { p.extractSize = 10000000; },
                                kPatchDir);
    case Run::GroupUpgrade:
        return sandbox::prepare(
            sb, [](Sandbox& s, Appliance&, PatchVersion&) { s.write(std::string(kPatchDir) + "/noflashupdate", ""); },
            kPatchDir);
    case Run::FullVolumeDr:
        return fullVolume(false);
    case Run::FullVolumeCluster:
        return fullVolume(true);
    case Run::PreHooks:
        sandbox::cluster::Cluster{}.apply(sb);
        return sb.installUpdater("/upd");
    case Run::SaveDiskInfo:
        sandbox::cluster::Cluster{}.apply(sb);
        sb.mkdir("/var/lib/ha");
        return {};
    }
    return {};
}

Result execute(Sandbox& sb, Run run, const std::string& updater)
{
    sandbox::RunOptions opts;
    opts.timeout = kTimeout;
    switch (run) {
    case Run::GroupUpgrade:
        return sb.run({updater, "-g"}, opts);
    case Run::FullVolumeDr:
    case Run::FullVolumeCluster:
        return sb.run({updater, "-p"}, opts);
    case Run::PreHooks:
        return sb.run({updater, "-k", "pre"}, opts);
    case Run::SaveDiskInfo:
        return sb.call([] { return SaveHARemoteDiskInfo(); }, opts);
    default:
        return sb.run({updater}, opts);
    }
}

class HeldName : public ::testing::TestWithParam<Row> {};

TEST_P(HeldName, PlantedThingNeitherSteersNorHidesTheRun)
{
    const Row& row = GetParam();
    Sandbox sb;
    std::string updater = prepare(sb, row.run);
    Planter planter(sb);
    row.plant(sb, planter);
    Result r = execute(sb, row.run, updater);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, row.status) << r.syslogText();
    if (row.progress != nullptr) {
        EXPECT_EQ(r.progress, row.progress) << r.syslogText();
        EXPECT_EQ(sb.lstat("/tmp/update.progress").uid, 0U);
    }
    if (row.message != nullptr) {
        EXPECT_EQ(r.message, row.message) << r.syslogText();
        EXPECT_EQ(sb.lstat("/tmp/update.message").uid, 0U);
    }
    if (row.reason != nullptr) {
        PathStat st = sb.lstat(kReason);
        EXPECT_EQ(st.uid, 0U);
        if (S_ISREG(st.mode)) {  // a FIFO left there would block the read
            EXPECT_EQ(sb.read(kReason), row.reason) << r.syslogText();
        } else {
            ADD_FAILURE() << kReason << " is no regular file";
        }
    }
    for (const char* line : row.logs) {
        EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
    }
    planter.expectKept();
    EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
    EXPECT_EQ(sb.read("/etc/secret"), kSecret);
    EXPECT_EQ(sb.lstat("/etc/secret").mode & 07777, 0600U);
    if (row.check) {
        row.check(sb, r);
    }
}

// The hooks neither edit, push nor run anything of a cluster directory
// that another user could have filled.
void handlerLeftAlone(const Sandbox&, const Result& r)
{
    for (const std::string& call : r.toolCalls) {
        EXPECT_EQ(call.find("/usr/bin/rsync"), std::string::npos) << call;
        EXPECT_EQ(call.find("crm_node"), std::string::npos) << call;
    }
}

void diskInfoNotSaved(const Sandbox& sb, const Result&)
{
    EXPECT_FALSE(sb.exists("/var/lib/ha/info_hd.remote"));
}

// The cache is root's sole file again, with what ha.conf says.
void cacheRewritten(const Sandbox& sb, const Result&)
{
    PathStat st = sb.lstat("/tmp/.ha.conf");
    ASSERT_TRUE(S_ISREG(st.mode));  // a FIFO left there would block the read
    EXPECT_EQ(st.uid, 0U);
    EXPECT_EQ(sb.read("/tmp/.ha.conf"), "host0=kest-a\nhost1=kest-b\n");
}

const char* const kSedRefused = "Failed to sed file: /tmp/ha/handle_ais.sh";
const char* const kCopyRefused = "Failed to copy /tmp/ha/info_hd.remote";
const char* const kOldVersion = "can_continue=no\nreason=Please install KOS 6.0-7321 first.\n";
const char* const kDrBlocked = "can_continue=no\nreason=DR<br>\n";

const Row kDirectories[] = {
    {"ClusterDirectoryOfAnotherUser", Run::PreHooks,
     [](Sandbox& sb, Planter& p) {
         sb.remove("/tmp/ha");
         p.dir("/tmp/ha", "handle_ais.sh", kTheirScript);
     },
     255, nullptr, nullptr, nullptr, {kSedRefused}, handlerLeftAlone},
    {"ClusterDirectoryOthersMayWrite", Run::PreHooks,
     [](Sandbox& sb, Planter&) { ASSERT_EQ(::chmod(sb.host("/tmp/ha").c_str(), 01777), 0); }, 255, nullptr, nullptr,
     nullptr, {kSedRefused},
     [](const Sandbox& sb, const Result& r) {
         handlerLeftAlone(sb, r);
         EXPECT_EQ(sb.read(sandbox::cluster::kHandler), sandbox::cluster::kHandlerScript);
     }},
    {"Progress", Run::RefusedUpgrade, [](Sandbox&, Planter& p) { p.dir("/tmp/update.progress"); }, 10,
     "A:-10:      ", nullptr, nullptr, {"/tmp/update.progress was not ours, moved to /tmp/update.progress.moved."}},
    {"Message", Run::SystemTooSmall, [](Sandbox&, Planter& p) { p.dir("/tmp/update.message"); }, 16, "A:-16:      ",
     kSystemFull, nullptr, {}},
    {"Reason", Run::FullVolumeDr, [](Sandbox&, Planter& p) { p.dir(kReason); }, 62, nullptr, nullptr,
     kDrBlocked, {}},
    {"ClusterCache", Run::PreHooks, [](Sandbox&, Planter& p) { p.dir("/tmp/.ha.conf"); }, 0, nullptr, nullptr,
     nullptr, {"Do not support KPTI"}, cacheRewritten},
    {"ActiveRoleMarker", Run::FullVolumeCluster, [](Sandbox&, Planter& p) { p.dir("/tmp/ha_role_active"); }, 62,
     nullptr, nullptr, kOldVersion, {"Version not enough"}},
};

INSTANTIATE_TEST_SUITE_P(Directory, HeldName, ::testing::ValuesIn(kDirectories), byName);

const Row kLinks[] = {
    {"ClusterDirectoryToTheirs", Run::PreHooks,
     [](Sandbox& sb, Planter& p) {
         sb.remove("/tmp/ha");
         p.dir("/tmp/theirs", "handle_ais.sh", kTheirScript);
         p.link("/tmp/ha", "/tmp/theirs");
     },
     255, nullptr, nullptr, nullptr, {kSedRefused}, handlerLeftAlone},
    {"DiskInfoToARootOnlyFile", Run::SaveDiskInfo,
     [](Sandbox& sb, Planter& p) {
         sb.remove("/tmp/ha");
         sb.plant("/tmp/ha", Planted::Dir);
         p.link("/tmp/ha/info_hd.remote", "/etc/secret");
     },
     0, nullptr, nullptr, nullptr, {kCopyRefused}, diskInfoNotSaved},
    {"ActiveRoleMarker", Run::FullVolumeCluster,
     [](Sandbox& sb, Planter& p) {
         sb.write("/etc/target", "");
         p.link("/tmp/ha_role_active", "/etc/target");
     },
     62, nullptr, nullptr, kOldVersion, {}},
};

INSTANTIATE_TEST_SUITE_P(Link, HeldName, ::testing::ValuesIn(kLinks), byName);

const Row kFifos[] = {
    {"DiskInfo", Run::SaveDiskInfo, [](Sandbox&, Planter& p) { p.fifo("/tmp/ha/info_hd.remote"); }, 0, nullptr,
     nullptr, nullptr, {kCopyRefused}, diskInfoNotSaved},
    // The KPTI row asks for the node names through the cache.
    {"ClusterCache", Run::PreHooks, [](Sandbox&, Planter& p) { p.fifo("/tmp/.ha.conf"); }, 0, nullptr, nullptr,
     nullptr, {"Do not support KPTI"}, cacheRewritten},
    {"Reason", Run::FullVolumeDr, [](Sandbox&, Planter& p) { p.fifo(kReason); }, 62, nullptr, nullptr,
     kDrBlocked, {}},
    {"ActiveRoleMarker", Run::FullVolumeCluster, [](Sandbox&, Planter& p) { p.fifo("/tmp/ha_role_active"); }, 62,
     nullptr, nullptr, kOldVersion, {}},
};

INSTANTIATE_TEST_SUITE_P(Fifo, HeldName, ::testing::ValuesIn(kFifos), byName);

const Row kForeignFiles[] = {
    // An active node made to look passive would skip every check.
    {"ActiveRoleMarker", Run::FullVolumeCluster, [](Sandbox&, Planter& p) { p.file("/tmp/ha_role_active", ""); },
     62, nullptr, nullptr, kOldVersion, {"Version not enough"}},
    {"HandlerScript", Run::PreHooks,
     [](Sandbox&, Planter& p) { p.file(sandbox::cluster::kHandler, kTheirScript); }, 255, nullptr, nullptr, nullptr,
     {kSedRefused}, handlerLeftAlone},
};

INSTANTIATE_TEST_SUITE_P(ForeignFile, HeldName, ::testing::ValuesIn(kForeignFiles), byName);

const Row kHardLinks[] = {
    // Root's progress file as the skip marker would turn the block into 0.
    {"DrSkipMarker", Run::FullVolumeDr,
     [](Sandbox& sb, Planter& p) {
         sb.write("/tmp/update.progress", "R:0:        ");
         p.hardLink("/tmp/.skip_dr_upgrade_check", "/tmp/update.progress");
     },
     62, "R:0:        ", nullptr, kDrBlocked,
     {"Failed to upgrade due to some reason in VelnorDR."}},
    // A cluster that seems to run without an active marker would skip -p.
    {"ClusterRunningMarker", Run::FullVolumeDr,
     [](Sandbox& sb, Planter& p) {
         sb.write("/etc/target", "keep\n");
         p.hardLink("/tmp/.ha.running", "/etc/target");
     },
     62, nullptr, nullptr, kDrBlocked, {}},
    {"Progress", Run::RefusedUpgrade,
     [](Sandbox& sb, Planter& p) {
         sb.write("/etc/target", "keep\n");
         p.hardLink("/tmp/update.progress", "/etc/target");
     },
     10, "A:-10:      ", nullptr, nullptr, {}},
    {"Message", Run::SystemTooSmall, [](Sandbox&, Planter& p) { p.hardLink("/tmp/update.message", "/etc/secret"); },
     16, "A:-16:      ", kSystemFull, nullptr, {}},
    {"ClusterCache", Run::PreHooks,
     [](Sandbox& sb, Planter& p) {
         sb.write("/etc/forged", "host0=kest-z\nhost1=kest-y\n");
         p.hardLink("/tmp/.ha.conf", "/etc/forged");
     },
     0, nullptr, nullptr, nullptr, {}, cacheRewritten},
};

INSTANTIATE_TEST_SUITE_P(HardLink, HeldName, ::testing::ValuesIn(kHardLinks), byName);

// Root's own progress file, left by an earlier run, whose lock a reader
// holds: the front end must read this run's record, not the earlier one.
struct HeldLockRow {
    const char* name;
    Run run;
    const char* earlier;
    int status;
    const char* progress;
};

[[maybe_unused]] void PrintTo(const HeldLockRow& r, std::ostream* os)
{
    *os << r.name;
}

const HeldLockRow kHeldLocks[] = {
    {"RefusedRunAfterASuccess", Run::RefusedUpgrade, "R:0:        ", 10, "A:-10:      "},
    {"SuccessAfterARefusal", Run::GroupUpgrade, "A:-10:      ", 0, "R:0:        "},
};

class HeldLock : public ::testing::TestWithParam<HeldLockRow> {};

TEST_P(HeldLock, FrontEndReadsTheRunsLastRecord)
{
    const HeldLockRow& row = GetParam();
    Sandbox sb;
    std::string updater = prepare(sb, row.run);
    sb.write("/tmp/update.progress", row.earlier);
    sandbox::ForeignLock holder(sb, "/tmp/update.progress");
    ASSERT_TRUE(holder.held());
    Result r = execute(sb, row.run, updater);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, row.status) << r.syslogText();
    EXPECT_EQ(r.progress, row.progress) << r.syslogText();
    PathStat st = sb.lstat("/tmp/update.progress");
    EXPECT_EQ(st.uid, 0U);
    EXPECT_EQ(st.mode & 07777, 0644U);
}

INSTANTIATE_TEST_SUITE_P(Progress, HeldLock, ::testing::ValuesIn(kHeldLocks), byName);

}  // namespace
