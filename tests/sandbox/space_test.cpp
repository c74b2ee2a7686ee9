// The space gate of the upgrade run: system partition (RAID array size or
// the partition table through sfdisk), the resizable layout, the volume
// space rule, and the iSCSI LUN rule.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/preflight/preflight.h"

namespace {

using sandbox::Appliance;
using sandbox::PatchVersion;
using sandbox::Result;
using sandbox::Sandbox;


// sfdisk listings of a small-layout disk: partition 1 of `sectors`,
// partition 3 starting at `start3`.
std::string sfdisk(long long sectors, long long start3)
{
    return "case \"$3\" in\n"
           "-N1) echo \"/dev/sda1          2048  " + std::to_string(2047 + sectors) + "  " + std::to_string(sectors) +
           " 83 Linux\";;\n"
           "-N3) echo \"/dev/sda3       " + std::to_string(start3) + " 9999999 8666667 83 Linux\";;\n"
           "esac";
}

struct SpaceCase {
    const char* name;
    std::function<void(Sandbox&, Appliance&, PatchVersion&)> fixture;
    int status;
    const char* message;  // exact message file, "" for none
    const char* log;
};

[[maybe_unused]] void PrintTo(const SpaceCase& c, std::ostream* os)
{
    *os << c.name;
}

void nonRaid(Sandbox& sb, Appliance& a, long long sectors, long long start3)
{
    a.raid = false;
    sb.fakeTool("/sbin/sfdisk", sfdisk(sectors, start3));
}

const SpaceCase kCases[] = {
    // RAID: /dev/md0 of 64 MiB is 65536 KiB; the need is extractsize + 10240.
    {"RaidExactFit", [](Sandbox&, Appliance&, PatchVersion& p) { p.extractSize = 55296; }, 0, "", ""},
    {"RaidOneKbShort", [](Sandbox&, Appliance&, PatchVersion& p) { p.extractSize = 55297; }, 16, kSystemFull,
     "System Partition is not sufficient. (65536 < 65537)"},
    {"ResizableLayoutCountsAsResized",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         nonRaid(sb, a, 530082, 1333332);
         p.extractSize = 361431 - 10240;
     },
     0, "", ""},
    {"ResizableLayoutOneKbShort",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         nonRaid(sb, a, 530082, 1333332);
         p.extractSize = 361432 - 10240;
     },
     16, kSystemFull, "System Partition is not sufficient. (361431 < 361432)"},
    {"FixedLayoutCountsItsOwnSize",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         nonRaid(sb, a, 530082, 1333331);
         p.extractSize = 361431 - 10240;
     },
     16, kSystemFull, "System Partition is not resizeable. (1333331)"},
    {"OtherSmallLayout",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         nonRaid(sb, a, 273042, 1400000);
         p.extractSize = 300000;
     },
     0, "", ""},
    {"PartitionQueryFails",
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         nonRaid(sb, a, 530082, 1333332);
         sb.failTool("sfdisk", 1);
     },
     16, kSystemFull, "RCPartitionConfigs(/dev/sda1) failed"},
    {"PartitionLineWithoutTypeName",
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         a.raid = false;
         sb.fakeTool("/sbin/sfdisk", "echo \"/dev/sda1 2048 532129 530082 83\"");
     },
     16, kSystemFull, "RCPartitionConfigs(/dev/sda1) failed"},
    // A first line longer than the 255 bytes read holds no id field there.
    {"PartitionLineLongerThanItsBuffer",
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         a.raid = false;
         sb.fakeTool("/sbin/sfdisk", "printf '/dev/sda1%0300d 2048 532129 530082 83 Linux\\n' 0");
     },
     16, kSystemFull, "RCPartitionConfigs(/dev/sda1) failed"},
    // The volume rule runs for installed builds up to 7277 (network install,
    // where the upgrade path lets such a build through).
    {"VolumeRuleNoRoom",
     [](Sandbox&, Appliance& a, PatchVersion& p) {
         a.networkInstall = true;
         a.build = 7277;
         p.packageExtractSize = 1048576;
     },
     16, "extramsg=\"Insufficient capacity for update. Please make sure the volume has at least 2049.00 MB available.\"\n",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"VolumeRuleRoom",
     [](Sandbox&, Appliance& a, PatchVersion& p) {
         a.networkInstall = true;
         a.build = 7277;
         p.packageExtractSize = 1024;
     },
     0, "", "CheckPackageSize, err=0"},
    {"VolumeRuleSkippedFrom7278",
     [](Sandbox&, Appliance& a, PatchVersion& p) {
         a.networkInstall = true;
         a.build = 7278;
         p.packageExtractSize = 1048576;
     },
     0, "", ""},
    {"OnlyExternalVolumesCountAsRoom",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         a.networkInstall = true;
         a.build = 7277;
         p.packageExtractSize = 1048576;
         sb.tmpfs("/volumeUSB1/usbshare", 1 << 20);
         a.mounts = "/dev/md0 / ext4 rw 0 0\n/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n";
     },
     0, "", "CheckPackageSize, err=0"},
    {"ModelDiffersOnlyInCase", [](Sandbox&, Appliance&, PatchVersion& p) { p.unique = "KESTREL_ARM64_KS918"; }, 0,
     "", ""},
};

class SpaceGate : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(SpaceGate, Table)
{
    const SpaceCase& c = GetParam();
    Sandbox sb;
    Appliance a;
    PatchVersion p;
    c.fixture(sb, a, p);
    a.apply(sb);
    p.write(sb, kPatchDir);
    sb.write(std::string(kPatchDir) + "/noflashupdate", "");
    std::string updater = sb.installUpdater(kPatchDir);
    Result r = sb.run({updater});
    EXPECT_EQ(r.status, c.status) << r.syslogText();
    EXPECT_EQ(r.message, c.message);
    if (*c.log != '\0') {
        EXPECT_TRUE(r.logged(c.log)) << r.syslogText();
    }
    if (c.status != 0) {
        EXPECT_EQ(r.progress, "A:-" + std::to_string(c.status) + ":      ");
    }
    EXPECT_FALSE(sb.mounted("/tmpRoot"));
}

INSTANTIATE_TEST_SUITE_P(Space, SpaceGate, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The LUN rule: a volume with at most 100 MiB free that holds LUN
// definitions blocks the upgrade; one byte more and it does not.
TEST(LunRule, HundredMebibyteBoundary)
{
    for (bool oneMorePage : {false, true}) {
        Sandbox sb;
        // One page of the tmpfs holds the LUN file: the rest is the free space.
        sb.tmpfs("/volume2", 104857600 + 4096 + (oneMorePage ? 4096 : 0));
        sb.write("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun1]\nsize=1\n");
        sb.tmpfs("/volume3", 1 << 20);
        sb.write("/run/keststorage/volumetab", "/dev/vg1/lv2 /volume2 normal none loc-internal cnr-internal\n"
                                               "/dev/vg1/lv3 /volume3 normal none loc-internal cnr-internal\n");
        sb.procMounts("/dev/vg1/lv2 /volume2 ext4 rw 0 0\n/dev/vg1/lv3 /volume3 ext4 rw 0 0\n");
        Result r = sb.call([] {
            char volume[32];
            bool ok = UPDTLunSpaceRule(volume);
            if (ok) {
                return volume[0] == '\0' ? 0 : 2;
            }
            return std::string(volume) == "/volume2" ? 1 : 3;
        });
        EXPECT_EQ(r.status, oneMorePage ? 0 : 1) << r.syslogText();
        if (!oneMorePage) {
            EXPECT_TRUE(r.logged("Out of free space for iSCSI LUN updater. root path: /volume2"));
        }
    }
}

}  // namespace
