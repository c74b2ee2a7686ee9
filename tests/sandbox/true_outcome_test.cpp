// The front end learns the run's true outcome from the last progress
// record, the message and the exit status, whatever another local user
// (uid 65534) or the system does around the run: /tmp filled before it or
// part way, a short descriptor budget, the process table full at one of its
// stages, a message an earlier failed run left; and the cluster hand-off
// files, the handler script root pushes to the peer and the name the peer's
// web API reads. Each row asserts the exit status, the record, the message
// the user must see, and the boot medium: new and verified, as it was, or,
// where the run could not undo its changes, kept for the next run, which
// then completes the update.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/cluster.hpp"
#include "sandbox/flash_fixture.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/hooks/updater_hook_pre_lib.h"

namespace {

using namespace flashfx;
using sandbox::Planted;
using std::chrono::milliseconds;

constexpr const char* kNeedsRecovery =
    "extramsg=\"The boot images could not be restored. Do not restart the system; run the update again to repair "
    "them.\"\n";
constexpr const char* kRecordMark = "/volume1/kestb@ckup/unfinished";
constexpr const char* kHog = "/tmp/hog";
// The process table stays full for good, or for a moment the retries ride out.
constexpr milliseconds kForGood{-1};
constexpr milliseconds kMoment{1000};

enum class Subject {
    Mtd,       // an upgrade of an MTD-only model
    Emmc,      // an upgrade of an eMMC model (boot files, then the flash)
    PreHooks,  // -k pre on the active node of a healthy built-in cluster
    Peer,      // the peer's handler answering a patch check request
};

// What the boot medium holds after the run.
enum class Medium {
    None,      // the row has none
    New,       // the patch's images, the run's record gone
    AsBefore,  // byte for byte as before the run
    // Neither: the record is kept and the user told not to restart; a rerun
    // (whatever got in the way gone) completes the update and clears the
    // message.
    Repaired,
};

struct Row {
    std::string name;
    Subject subject;
    std::function<void(Sandbox&)> before = {};
    // /tmp becomes a 256 KiB tmpfs open to all, which another user fills
    // before the run (""), or once the progress file begins with this.
    const char* fillTmpAt = nullptr;
    // Another user holds the lock of the progress file (one an earlier run
    // left) for the whole run.
    bool progressLocked = false;
    // From the first process started once the progress file begins with
    // this ("": the run's first), the process table is full, for `hold`.
    const char* tableFullAt = nullptr;
    milliseconds hold = kForGood;
    std::optional<unsigned> descriptors = {};
    int status = 0;
    const char* progress = nullptr;  // the last record; null: not asked
    const char* message = nullptr;   // the message file; null: not asked
    Medium medium = Medium::None;
    std::vector<std::string> logs = {};
    std::function<void(const Sandbox&, const Result&)> check = {};
};

[[maybe_unused]] void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

// The appliance of a row, and what its boot medium held before the run.
class Scene {
public:
    explicit Scene(Subject subject) : subject_(subject)
    {
        switch (subject) {
        case Subject::Mtd:
            mtd_ = std::make_unique<Appl>();
            setup(*mtd_, junior());
            break;
        case Subject::Emmc:
            emmc_ = std::make_unique<Emmc>();
            bootBefore_ = bootFiles();
            break;
        case Subject::PreHooks:
            bare_ = std::make_unique<Sandbox>();
            sandbox::cluster::Cluster{}.apply(*bare_);
            bare_->installUpdater("/upd");
            break;
        case Subject::Peer: {
            bare_ = std::make_unique<Sandbox>();
            sandbox::cluster::Cluster cluster;
            cluster.package = true;
            cluster.apply(*bare_);
            // The handler's installation has tests of its own (ClusterHooks);
            // here the script it leaves is what runs.
            sandbox::RunOptions setUp;
            setUp.setUpOnly = true;
            Result installed = bare_->call([] { return InstallHAPatchCheckHandler(); }, setUp);
            EXPECT_EQ(installed.status, 0) << installed.syslogText();
            sandbox::cluster::patchCheckPeer(*bare_, R"({"data":{"allow_upgrade":true},"success":true})", "6.2",
                                             false);
            break;
        }
        }
    }

    Sandbox& sb() { return bare_ ? *bare_ : appl().sb; }

    Result run(const sandbox::RunOptions& opts)
    {
        switch (subject_) {
        case Subject::PreHooks:
            return sb().run({"/upd/updater", "-k", "pre"}, opts);
        case Subject::Peer:
            return sb().run({"/bin/sh", sandbox::cluster::kHandler, "/tmp/ha/msg.req"}, opts);
        default:
            return sb().run({appl().updater}, opts);
        }
    }

    [[nodiscard]] bool asBefore()
    {
        return appl().sb.flashState() == appl().before && (!emmc_ || bootFiles() == bootBefore_);
    }

    // The patch's images on the flash, and on the boot partition of an
    // eMMC model, compared byte for byte.
    [[nodiscard]] bool isNew()
    {
        Appl& a = appl();
        bool flash = starts_with_image(a.sb.flashPartition(0), a.images.redboot) &&
                     starts_with_image(a.sb.flashPartition(1), a.images.zImage) &&
                     starts_with_image(a.sb.flashPartition(2), a.images.rd) &&
                     starts_with_image(a.sb.flashPartition(3), a.images.vendor);
        if (!emmc_) {
            return flash;
        }
        std::map<std::string, std::string> boot = bootFiles();
        return flash && boot["zImage"] == a.images.zImage && boot["rd.bin"] == a.images.rd &&
               boot["vendor"] == a.images.vendor;
    }

private:
    Appl& appl() { return emmc_ ? emmc_->a : *mtd_; }

    std::map<std::string, std::string> bootFiles()
    {
        Sandbox& sb = emmc_->a.sb;
        sb.mountDevice("/dev/sda4", "/mnt");
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(sb.host("/mnt"))) {
            if (e.is_regular_file()) {
                files[e.path().filename().string()] = sb.read("/mnt/" + e.path().filename().string());
            }
        }
        sb.unmount("/mnt");
        return files;
    }

    Subject subject_;
    std::unique_ptr<Appl> mtd_;
    std::unique_ptr<Emmc> emmc_;
    std::unique_ptr<Sandbox> bare_;
    std::map<std::string, std::string> bootBefore_;
};

class TrueOutcome : public ::testing::TestWithParam<Row> {};

TEST_P(TrueOutcome, ReachesTheFrontEnd)
{
    const Row& row = GetParam();
    Scene scene(row.subject);
    Sandbox& sb = scene.sb();
    if (row.before) {
        row.before(sb);
    }
    std::optional<sandbox::ForeignLock> holder;
    if (row.fillTmpAt != nullptr) {
        sb.tmpfs("/tmp", 256 * KiB, 01777);
    }
    if (row.progressLocked) {
        sb.write("/tmp/update.progress", "A:-16:      ");
        holder.emplace(sb, "/tmp/update.progress", kNobody);
        ASSERT_TRUE(holder->held());
    }
    if (row.fillTmpAt != nullptr && *row.fillTmpAt == '\0') {
        sb.fill(kHog, kNobody);
    }
    if (row.tableFullAt != nullptr) {
        sb.processLimit(row.tableFullAt, row.hold);
    }

    sandbox::RunOptions opts;
    opts.timeout = std::chrono::seconds(120);
    opts.descriptors = row.descriptors;
    std::vector<std::string> records;
    size_t recordsAtFill = 0;
    bool filled = false;
    opts.onProgress = [&](const std::string& p) { records.push_back(p); };
    if (row.fillTmpAt != nullptr && *row.fillTmpAt != '\0') {
        opts.holdAt = row.fillTmpAt;
        opts.onHold = [&] {
            sb.fill(kHog, kNobody);
            filled = true;
            recordsAtFill = records.size();
        };
    }
    Result r = scene.run(opts);

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, row.status) << r.syslogText();
    if (row.progress != nullptr) {
        EXPECT_EQ(r.progress, row.progress) << r.syslogText();
    }
    if (row.message != nullptr) {
        EXPECT_EQ(r.message, row.message) << r.syslogText();
    }
    for (const std::string& line : row.logs) {
        EXPECT_TRUE(r.logged(line)) << "missing: " << line << "\n" << r.syslogText();
    }
    if (row.fillTmpAt != nullptr && *row.fillTmpAt != '\0') {
        ASSERT_TRUE(filled) << "the run never showed " << row.fillTmpAt;
        EXPECT_GT(records.size(), recordsAtFill) << "no record was written after /tmp was full";
    }
    if (row.tableFullAt != nullptr) {
        EXPECT_TRUE(sb.exists("/sim/cut/nproc.full")) << "the run never showed " << row.tableFullAt;
    }
    if (row.check) {
        row.check(sb, r);
    }

    switch (row.medium) {
    case Medium::None:
        break;
    case Medium::New:
        EXPECT_TRUE(scene.isNew());
        EXPECT_FALSE(sb.exists(kRecordMark));
        break;
    case Medium::AsBefore:
        EXPECT_TRUE(scene.asBefore());
        EXPECT_FALSE(sb.exists(kRecordMark));
        break;
    case Medium::Repaired: {
        EXPECT_FALSE(scene.isNew());
        ASSERT_TRUE(sb.exists(kRecordMark)) << "the record of what is to repair is gone";
        sb.remove("/sim/cut/nproc");
        sb.clearFlashFaults();
        sb.remove(kHog);
        sandbox::RunOptions again;
        again.timeout = std::chrono::seconds(120);
        Result rerun = scene.run(again);
        EXPECT_EQ(rerun.status, 0) << rerun.syslogText();
        EXPECT_EQ(rerun.progress, "R:0:        ");
        EXPECT_EQ(rerun.message, "") << "the earlier message no longer holds";
        EXPECT_TRUE(scene.isNew());
        EXPECT_FALSE(sb.exists(kRecordMark));
        break;
    }
    }
}

void failWritesOfZImage(Sandbox& sb, bool forGood)
{
    if (forGood) {
        sb.flashFault("write", "1", 0);
        return;
    }
    for (int nth : {1, 2, 3}) {
        sb.flashFault("write", "1", nth);
    }
}

void refusalLogged(const Sandbox&, const Result& r)
{
    EXPECT_NE(r.updateLog.find("Failed to accomplish the update! (errno = 24)"), std::string::npos) << r.updateLog;
}

const char* const kNoRoomForProgress = "cannot report to the front end: no room for /tmp/update.progress";
const char* const kNoRoomForMessage = "cannot report to the front end: no room beside /tmp/update.message";
const char* const kRetrying = "no room for a new process, trying again";
const char* const kRetried = "fork() succeeded at try";
const char* const kGaveUp = "giving up";

const Row kFullTmp[] = {
    // Nothing can be reported: the exit status and the system log say why.
    {.name = "BeforeTheRun",
     .subject = Subject::Mtd,
     .fillTmpAt = "",
     .status = 24,
     .progress = "",
     .message = "",
     .medium = Medium::AsBefore,
     .logs = {kNoRoomForProgress},
     .check =
         [](const Sandbox& sb, const Result& r) {
             refusalLogged(sb, r);
             EXPECT_FALSE(sb.exists("/tmp/update.progress")) << "a progress file that holds nothing";
         }},
    // Records of an earlier run have their pages: the refusal is written in
    // place; the message file needs a new version, for which there is no room.
    {.name = "BeforeTheRunWithEarlierRecords",
     .subject = Subject::Mtd,
     .before =
         [](Sandbox& sb) {
             sb.write("/tmp/update.progress", "A:-16:      ");
             sb.write("/tmp/update.message", kSystemFull);
         },
     .fillTmpAt = "",
     .status = 24,
     .progress = "A:-24:      ",
     .message = kSystemFull,
     .medium = Medium::AsBefore,
     .logs = {kNoRoomForMessage},
     .check = refusalLogged},
    // The success still clears what an earlier failed run told the user.
    {.name = "PartWay",
     .subject = Subject::Mtd,
     .before = [](Sandbox& sb) { sb.write("/tmp/update.message", kNeedsRecovery); },
     .fillTmpAt = "P:0:",
     .status = 0,
     .progress = "R:0:        ",
     .message = "",
     .medium = Medium::New},
    {.name = "PartWayBeforeAFailedRollback",
     .subject = Subject::Mtd,
     .before = [](Sandbox& sb) { failWritesOfZImage(sb, true); },
     .fillTmpAt = "P:20:",
     .status = 20,
     .progress = "P:-20:      ",
     .message = kNeedsRecovery,
     .medium = Medium::Repaired},
    // A reader holds the progress file's lock, and /tmp fills: the records
    // in between are lost, the last one reaches the front end.
    {.name = "PartWayWithTheProgressLockHeld",
     .subject = Subject::Mtd,
     .fillTmpAt = "P:0:",
     .progressLocked = true,
     .status = 0,
     .progress = "R:0:        ",
     .message = "",
     .medium = Medium::New},
    {.name = "PartWayBeforeAFailedRollbackWithTheProgressLockHeld",
     .subject = Subject::Mtd,
     .before = [](Sandbox& sb) { failWritesOfZImage(sb, true); },
     .fillTmpAt = "P:20:",
     .progressLocked = true,
     .status = 20,
     .progress = "P:-20:      ",
     .message = kNeedsRecovery,
     .medium = Medium::Repaired},
    {.name = "PartWayWhileTheProcessTableIsFull",
     .subject = Subject::Mtd,
     .fillTmpAt = "C:0:",
     .tableFullAt = "C:0:",
     .status = 26,
     .progress = "C:-26:      ",
     .message = kNeedsRecovery,
     .medium = Medium::Repaired,
     .logs = {kRetrying, kGaveUp}},
};

INSTANTIATE_TEST_SUITE_P(FullTmp, TrueOutcome, ::testing::ValuesIn(kFullTmp), byName);

// A budget of 4 to 16 descriptors (`ulimit -n`), the standard streams
// among them: a refusal that still reports, or a run that completes.
std::vector<Row> descriptorRows()
{
    std::vector<Row> rows;
    for (unsigned budget = 4; budget < 16; ++budget) {
        rows.push_back({.name = "Budget" + std::to_string(budget),
                        .subject = Subject::Mtd,
                        .descriptors = budget,
                        .status = 24,
                        .progress = "A:-24:      ",
                        .message = "",
                        .medium = Medium::AsBefore,
                        .logs = {"cannot report to the front end: " + std::to_string(budget) +
                                 " descriptors allowed, the update needs 16"},
                        .check = refusalLogged});
    }
    rows.push_back({.name = "Budget16",
                    .subject = Subject::Mtd,
                    .descriptors = 16,
                    .progress = "R:0:        ",
                    .message = "",
                    .medium = Medium::New});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Descriptors, TrueOutcome, ::testing::ValuesIn(descriptorRows()), byName);

// The process table full for a moment at `record`: the run waits for a
// place and completes.
Row forAMoment(std::string name, Subject subject, const char* record)
{
    return {.name = std::move(name),
            .subject = subject,
            .tableFullAt = record,
            .hold = kMoment,
            .progress = "R:0:        ",
            .message = "",
            .medium = Medium::New,
            .logs = {kRetrying, kRetried}};
}

// Full for good at `record`: neither the update nor its rollback can go
// on; the user is told not to restart, and the record serves the next run.
Row forGood(std::string name, Subject subject, const char* record, int status, const char* progress)
{
    return {.name = std::move(name),
            .subject = subject,
            .tableFullAt = record,
            .status = status,
            .progress = progress,
            .message = kNeedsRecovery,
            .medium = Medium::Repaired,
            .logs = {kRetrying, kGaveUp}};
}

const Row kProcessTable[] = {
    // From the run's first program on, in stage A.
    forAMoment("FullForAMomentAtA", Subject::Mtd, ""),
    forAMoment("FullForAMomentAtP", Subject::Mtd, "P:20:"),
    forAMoment("FullForAMomentAtC", Subject::Mtd, "C:0:"),
    forAMoment("EmmcFullForAMomentAtP40", Subject::Emmc, "P:40:"),
    // The images are written without a new process (P:60 on): the first
    // is the rollback's dd, which waits for its place, and the flash is
    // back as it was.
    {.name = "FullForAMomentWhenTheRollbackBegins",
     .subject = Subject::Mtd,
     .before = [](Sandbox& sb) { failWritesOfZImage(sb, false); },
     .tableFullAt = "P:6",
     .hold = kMoment,
     .status = 20,
     .progress = "P:-20:      ",
     .message = "",
     .medium = Medium::AsBefore,
     .logs = {kRetrying, kRetried, "Try to Update [/dev/mtd1] 3 counts failed"}},
    // For good at C: FullTmp/PartWayWhileTheProcessTableIsFull.
    forGood("EmmcFullForGoodAtP30", Subject::Emmc, "P:30:", 16, "P:-16:      "),
    forGood("EmmcFullForGoodAtP40", Subject::Emmc, "P:40:", 21, "P:-21:      "),
    forGood("EmmcFullForGoodAtP60", Subject::Emmc, "P:60:", 15, "P:-15:      "),
};

INSTANTIATE_TEST_SUITE_P(ProcessTable, TrueOutcome, ::testing::ValuesIn(kProcessTable), byName);

const Row kStaleMessage[] = {
    // An earlier run failed and told the user not to restart; this one
    // completes the update: the message no longer holds.
    {.name = "ClearedBySuccess",
     .subject = Subject::Mtd,
     .before = [](Sandbox& sb) { sb.write("/tmp/update.message", std::string("other=1\n") + kNeedsRecovery); },
     .progress = "R:0:        ",
     .message = "other=1\n",
     .medium = Medium::New},
    // A run that fails before any change tells nothing new: what the user
    // was told stays.
    {.name = "KeptByARefusedRun",
     .subject = Subject::Mtd,
     .before =
         [](Sandbox& sb) {
             sb.write("/tmp/update.message", kNeedsRecovery);
             // The patch's own build is installed already.
             std::string version = sb.read("/etc.defaults/VERSION");
             version.replace(version.find("buildnumber=\"7400\""), 18, "buildnumber=\"7500\"");
             sb.write("/etc.defaults/VERSION", version);
         },
     .status = 10,
     .progress = "A:-10:      ",
     .message = kNeedsRecovery,
     .medium = Medium::AsBefore},
};

INSTANTIATE_TEST_SUITE_P(StaleMessage, TrueOutcome, ::testing::ValuesIn(kStaleMessage), byName);

// The peer answered the patch check with 1 without asking its web API,
// removed the patch and logged why; the planted directory `dir` is still
// theirs and nothing went into it.
void sizeCheckFailed(const Sandbox& sb, const std::string& dir)
{
    EXPECT_EQ(sb.read("/tmp/reply.copy"), "P_CHKRES\n4242\n1");
    EXPECT_FALSE(sb.exists("/tmp/seen.pat.size")) << "the web API was asked";
    EXPECT_FALSE(sb.exists("/volume1/upd@te.pat"));
    std::string log = sb.read("/tmp/ha/handler.log");
    EXPECT_NE(log.find("the patch size could not be put at /tmp/server.pat.size"), std::string::npos) << log;
    sandbox::PathStat st = sb.lstat(dir);
    EXPECT_TRUE(S_ISDIR(st.mode)) << dir;
    EXPECT_EQ(st.uid, kNobody) << dir;
    EXPECT_TRUE(std::filesystem::is_empty(sb.host(dir))) << dir;
}

const Row kClusterFiles[] = {
    // The handler script is root's, but its group may write it: it could
    // hold anything, and would run as root on the peer.
    {.name = "GroupWritableHandlerScript",
     .subject = Subject::PreHooks,
     .before = [](Sandbox& sb) { sb.write(sandbox::cluster::kHandler, sandbox::cluster::kHandlerScript, 0775); },
     .status = 255,
     .logs = {"/tmp/ha/handle_ais.sh may be written by others than root (mode 0775): not used",
              "Failed to sed file: /tmp/ha/handle_ais.sh"},
     .check =
         [](const Sandbox& sb, const Result& r) {
             EXPECT_EQ(sb.read(sandbox::cluster::kHandler), sandbox::cluster::kHandlerScript);
             for (const std::string& call : r.toolCalls) {
                 EXPECT_EQ(call.find("/usr/bin/rsync"), std::string::npos) << call;
             }
         }},
    // The size cannot be put at the name without going into another
    // user's directory: the check fails (1) instead of asking the web API
    // about some other size, and the patch goes. Nothing of theirs is
    // touched.
    {.name = "DirectoryAtThePeersSizeName",
     .subject = Subject::Peer,
     .before = [](Sandbox& sb) { sb.plant("/tmp/server.pat.size", Planted::Dir, {}, kNobody); },
     .check = [](const Sandbox& sb, const Result&) { sizeCheckFailed(sb, "/tmp/server.pat.size"); }},
    {.name = "LinkToADirectoryAtThePeersSizeName",
     .subject = Subject::Peer,
     .before =
         [](Sandbox& sb) {
             sb.plant("/tmp/theirs", Planted::Dir, {}, kNobody);
             sb.plant("/tmp/server.pat.size", Planted::Link, "/tmp/theirs", kNobody);
         },
     .check =
         [](const Sandbox& sb, const Result&) {
             sizeCheckFailed(sb, "/tmp/theirs");
             EXPECT_EQ(sb.readLink("/tmp/server.pat.size"), "/tmp/theirs");
         }},
};

INSTANTIATE_TEST_SUITE_P(ClusterFiles, TrueOutcome, ::testing::ValuesIn(kClusterFiles), byName);

}  // namespace
