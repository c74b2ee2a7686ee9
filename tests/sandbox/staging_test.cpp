// Staging a whole patch on a simulated appliance: decompress or move by the
// space rule, the checksum file, the extra payloads, the recover patch, and
// every way staging can fail.
#include <gtest/gtest.h>

#include <sys/statfs.h>

#include <filesystem>
#include <ostream>
#include <regex>

#include <klib/cksum.h>

#include "sandbox/sandbox.hpp"

namespace {

using sandbox::Appliance;
using sandbox::Patch;
using sandbox::Result;
using sandbox::Sandbox;

constexpr const char* kPatchDir = "/volume1/upd@te";

std::vector<int> progress_values(const std::vector<std::string>& records, char stage)
{
    std::vector<int> values;
    for (const std::string& r : records) {
        if (r[0] == stage) {
            values.push_back(std::stoi(r.substr(2)));
        }
    }
    return values;
}

Result run_recording(Sandbox& sb, const std::vector<std::string>& argv, std::vector<std::string>& records)
{
    sandbox::RunOptions opts;
    opts.onProgress = [&](const std::string& p) { records.push_back(p); };
    return sb.run(argv, opts);
}

// 0 when the directory matches its checksum list, checked by the library
// inside the sandbox (where /usr/bin/cksum is the appliance's).
uint32_t verify(Sandbox& sb, const std::string& dir)
{
    sandbox::Result r = sb.call([&] { return KLIBCCksumCheckDir(dir.c_str()) == 0 ? 0 : 1; });
    return static_cast<uint32_t>(r.status);
}

TEST(Staging, DecompressesWithProgressAndChecksum)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    Patch patch;
    patch.rootBytes = 8 << 20;
    std::string updater = patch.build(sb, kPatchDir);
    std::vector<std::string> records;
    Result r = run_recording(sb, {updater}, records);
    ASSERT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(r.progress, "R:0:        ");
    EXPECT_TRUE(r.logged("Decompress hda1.tgz to KestUpgrade.tar"));

    // Staged: the archive unpacked with its checksum file, the payloads moved.
    EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar"));
    EXPECT_FALSE(sb.exists("/volume1/KestUpgrade.tar.gz"));
    EXPECT_TRUE(sb.exists("/volume1/KestUpgradePackages/KestPkgA.kpk"));
    EXPECT_TRUE(sb.exists("/volume1/KestUpgradeIndexdb.txz"));
    EXPECT_FALSE(sb.exists(std::string(kPatchDir) + "/packages"));
    EXPECT_TRUE(sb.exists(std::string(kPatchDir) + "/hda1.tgz")) << "decompressing keeps the patch's archive";
    std::string list = sb.read("/volume1/checksum.kest");
    EXPECT_TRUE(std::regex_match(list, std::regex(R"(\d+ \d+ KestUpgrade\.tar \d+ \d+\n)"))) << list;
    EXPECT_EQ(verify(sb, "/volume1"), 0U);

    // The recover patch is on the system partition and passes -a.
    sb.mountDevice("/dev/md0", "/mnt");
    EXPECT_TRUE(sb.exists("/mnt/.kest/patch/VERSION"));
    Result check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 0) << check.syslogText();
    sb.unmount("/mnt");

    // Progress as the front end sees it (sampled): stage C values never fall.
    std::vector<int> c = progress_values(records, 'C');
    ASSERT_FALSE(c.empty());
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
    EXPECT_LE(c.back(), 100);
}

TEST(Staging, RecoverCheckCatchesATamperedRecoverPatch)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    std::string updater = Patch{}.build(sb, kPatchDir);
    ASSERT_EQ(sb.run({updater}).status, 0);
    sb.mountDevice("/dev/md0", "/mnt");
    std::string version = sb.read("/mnt/.kest/patch/VERSION");
    version[version.size() / 2] ^= 1;
    sb.write("/mnt/.kest/patch/VERSION", version);
    Result check = sb.run({updater, "-a", "/mnt"});
    EXPECT_EQ(check.status, 255);
    EXPECT_TRUE(check.logged("KESTBootVerifyPatch(")) << check.syslogText();
    EXPECT_TRUE(check.logged("fail to verify recover patch at /mnt/.kest/patch"));
    sb.unmount("/mnt");
}

// The space rule: decompress at free = need + 10240 KB, move at one KB less.
TEST(Staging, SpaceBoundaryDecidesDecompressOrMove)
{
    for (long long margin : {10240LL, 10239LL}) {
        Sandbox sb;
        Appliance a;
        a.apply(sb);
        Patch patch;
        std::string updater = patch.build(sb, kPatchDir);
        struct statfs st {};
        ASSERT_EQ(::statfs(sb.host("/volume1").c_str(), &st), 0);
        long long freeKb = static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail) / 1024;
        // The rest of the need goes into a size that nothing else looks at.
        patch.version.packageExtractSize = 0;
        patch.version.indexdbExtractSize = freeKb - margin - patch.version.extractSize;
        patch.version.write(sb, kPatchDir);
        sb.checksumList(kPatchDir, {"VERSION", "updater", "noflashupdate"});
        ASSERT_EQ(::statfs(sb.host("/volume1").c_str(), &st), 0);
        ASSERT_EQ(static_cast<long long>(st.f_bsize) * static_cast<long long>(st.f_bavail) / 1024, freeKb);

        Result r = sb.run({updater});
        ASSERT_EQ(r.status, 0) << r.syslogText();
        if (margin == 10240) {
            EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar")) << r.syslogText();
        } else {
            EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar.gz")) << r.syslogText();
            EXPECT_FALSE(sb.exists(std::string(kPatchDir) + "/hda1.tgz")) << "moving takes the archive";
            EXPECT_TRUE(r.logged("Require " + std::to_string(freeKb + 1) + " KB > free space " +
                                 std::to_string(freeKb) + " KB"))
                << r.syslogText();
            EXPECT_EQ(verify(sb, "/volume1"), 0U);
        }
    }
}

TEST(Staging, ZeroSizesMoveTheArchive)
{
    Sandbox sb;
    Appliance a;
    a.apply(sb);
    Patch patch;
    std::string updater = patch.build(sb, kPatchDir);
    std::string text = sb.read(std::string(kPatchDir) + "/VERSION");
    text = std::regex_replace(text, std::regex("(extractsize|packageextractsize)=\"[0-9]+\""), "$1=\"0\"");
    sb.write(std::string(kPatchDir) + "/VERSION", text);
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.logged("Bad parameters 0"));
    EXPECT_TRUE(sb.exists("/volume1/KestUpgrade.tar.gz"));
}

struct Failure {
    const char* name;
    std::function<void(Sandbox&, Appliance&, Patch&)> before;  // before the patch is built
    std::function<void(Sandbox&)> after;                       // after it is built
    std::vector<std::string> extraArgs;
    const char* log;
};

[[maybe_unused]] void PrintTo(const Failure& f, std::ostream* os)
{
    *os << f.name;
}

const Failure kFailures[] = {
    {"CorruptArchive", [](Sandbox&, Appliance&, Patch& p) { p.corruptArchive = true; }, nullptr, {},
     "UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/KestUpgrade.tar) fail."},
    {"VolumeFillsUp",
     [](Sandbox&, Appliance& a, Patch& p) {
         a.volumeBytes = 12 << 20;
         p.rootBytes = 16 << 20;
     },
     nullptr, {"-x"}, "UPDTExecute(/usr/bin/xz -cd"},
    {"XzKilledBySignal", nullptr, [](Sandbox& sb) { sb.fakeTool("/usr/bin/xz", "kill -9 $$"); }, {},
     "UPDTExecute(/usr/bin/xz -cd"},
    {"XzExitsNonZero", nullptr, [](Sandbox& sb) { sb.fakeTool("/usr/bin/xz", "echo partial; exit 1"); }, {},
     "UPDTExecute(/usr/bin/xz -cd"},
    {"ArchiveIsNoFile", nullptr,
     [](Sandbox& sb) {
         sb.remove("/volume1/upd@te/hda1.tgz");
         sb.mkdir("/volume1/upd@te/hda1.tgz");
     },
     {}, "UPDTExecute(/usr/bin/xz -cd"},
    {"ChecksumToolFails", nullptr, [](Sandbox& sb) { sb.fakeTool("/usr/bin/cksum", "exit 1"); }, {},
     "Failed to write checksum of /volume1/KestUpgrade.tar under /volume1"},
    {"MoveFails", [](Sandbox&, Appliance& a, Patch&) { a.volumeBytes = 8 << 20; },
     [](Sandbox& sb) { sb.fakeTool("/bin/mv", "exit 1"); }, {}, "UPDTExecute(/bin/mv -f -- /volume1/upd@te/hda1.tgz"},
};

class StagingFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(StagingFailure, Result26AndNothingLeftBehind)
{
    const Failure& f = GetParam();
    Sandbox sb;
    Appliance a;
    Patch patch;
    if (f.before) {
        f.before(sb, a, patch);
    }
    a.apply(sb);
    std::string updater = patch.build(sb, kPatchDir);
    if (f.after) {
        f.after(sb);
    }
    std::vector<std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(sb.host(kPatchDir))) {
        before.push_back(e.path().filename().string());
    }
    std::vector<std::string> argv = {updater};
    argv.insert(argv.end(), f.extraArgs.begin(), f.extraArgs.end());
    Result r = sb.run(argv);
    EXPECT_EQ(r.status, 26) << r.syslogText();
    EXPECT_EQ(r.progress, "C:-26:      ");
    EXPECT_TRUE(r.logged(f.log)) << r.syslogText();
    EXPECT_TRUE(r.logged("Fail to move/extract hda1 and packages!!"));
    for (const char* staged : {"/volume1/KestUpgrade.tar", "/volume1/KestUpgrade.tar.gz", "/volume1/KestUpgradePackages",
                               "/volume1/KestUpgradeIndexdb.txz"}) {
        EXPECT_FALSE(sb.exists(staged)) << staged;
    }
    std::vector<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(sb.host(kPatchDir))) {
        after.push_back(e.path().filename().string());
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "the patch directory holds what it held";
    EXPECT_NE(r.updateLog.find("Failed to accomplish the update! (errno = 26)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Staging, StagingFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoverPatch, TooManyFilesFailsTheBackup)
{
    Sandbox sb;
    Appliance a;
    a.dualHead = true;  // where a failed backup fails the run
    a.apply(sb);
    Patch patch;
    std::string updater = patch.build(sb, kPatchDir);
    for (int i = 0; i < 30; ++i) {
        sb.write(std::string(kPatchDir) + "/extra" + std::to_string(i), "x");
    }
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 61) << r.syslogText();
    EXPECT_TRUE(r.logged("not enough space for rgszPathInfo[][]"));
    EXPECT_TRUE(r.logged("fail to get system patch file names"));
}

TEST(RecoverPatch, FileMissingFromChecksumListFailsTheBackup)
{
    Sandbox sb;
    Appliance a;
    a.dualHead = true;
    a.apply(sb);
    std::string updater = Patch{}.build(sb, kPatchDir);
    sb.write(std::string(kPatchDir) + "/unlisted", "x");
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, 61) << r.syslogText();
    EXPECT_TRUE(r.logged("failed to get checksum, file(unlisted), Error[1]"));
    EXPECT_TRUE(r.logged("fail to back up image to /tmpRoot/.kest/patch"));
    EXPECT_FALSE(sb.mounted("/tmpRoot"));
}

}  // namespace
