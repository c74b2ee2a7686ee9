// The full-volume check (-p) run by the real binary: what blocks, what only
// informs, the texts of the patch's strings file, the customized reason
// file, and the cluster and package questions asked of fake tools.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "sandbox/appliance_defaults.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/check_full_volume.h"

namespace {

using sandbox::Appliance;
using sandbox::PatchVersion;
using sandbox::Result;
using sandbox::Sandbox;

constexpr const char* kReason = "/tmp/customized_reason";
constexpr const char* kLdapService = "/usr/kest/etc/kestservice.d/ldap-server.cfg";

// The lines of the strings file that most rows run with. Short values such as FULL or DR make it
// plain in the expected reason which text was picked. The two with %s are filled with a version or
// a package name, and the quotes around a value do not reach the reason file.
const std::vector<std::string> kStrings = {
    "not_enough_version=\"Please install %s first.\"",
    "full_volume_desc=FULL",
    "ldap_with_kha_desc=LDAP",
    "not_supported_pkg_for_kha=\"Remove %s from the cluster.\"",
    "block_new_kos_dr_desc=DR",
    "incompatible_desc=INCOMPAT",
    "never_support_desc=NEVER",
    "update_to_office3_and_replace_cloud=OFFICE3CLOUD",
    "update_to_office3=OFFICE3",
    "must_read_description_short=NOTE",
};

// The whole file of a run that may go on, byte for byte: line order counts, and an empty reason
// still has its line. Rows pair it with status 0 when there is nothing to report and with 62 when
// there is.
std::string informed(const std::string& reason)
{
    return "leading_note=NOTE\ncan_continue=yes\nreason=" + reason + "\n";
}

// A blocking result has no leading note. Since 62 is also the status of a run that merely informs,
// can_continue is what tells the two apart.
std::string blocked(const std::string& reason)
{
    return "can_continue=no\nreason=" + reason + "\n";
}

// Entries of one list follow each other without a separator; the caller adds the heading text
// before them and the <br> after the last.
std::string item(const std::string& name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// An active node of a running cluster whose daemons are not asked about.
void activeCluster(Sandbox& sb)
{
    // Both markers are needed for an active node: with .ha.running alone the node counts as
    // passive and the check leaves the reason file alone.
    sb.write("/tmp/.ha.running", "");
    sb.write("/tmp/ha_role_active", "");
    // Exit 1 makes the package question come out as no conflict, so the LDAP rows see just their
    // own reason. A row that wants the conflict must install its own tool after this call.
    sb.fakeTool("/usr/kest/bin/kestpkg", "exit 1");
}

// The enabled marker is what counts for the two package lists; a bare package directory, like
// VoskaSync below, is not reported.
void enablePackage(Sandbox& sb, const std::string& id)
{
    sb.write("/var/packages/" + id + "/enabled", "");
}

// Writes INFO without an enabled marker, so these rows rest on the version alone: 1.2, 2.0 and
// 2.4.1 inform, 0.9 and 3.0 do not.
void office(Sandbox& sb, const std::string& version)
{
    sb.keyValues("/var/packages/Spreadsheet/INFO", {"package=\"Spreadsheet\"", "version=\"" + version + "\""});
}

struct FullCase {
    const char* name;
    // Runs before the appliance and the patch version are written out, so it can change their
    // fields as well as put files in the sandbox.
    std::function<void(Sandbox&, Appliance&, PatchVersion&)> fixture;
    int status;
    std::string reason;  // the whole customized reason file
    const char* log;     // "" for none
};

[[maybe_unused]] void PrintTo(const FullCase& c, std::ostream* os)
{
    *os << c.name;
}

const FullCase kCases[] = {
    {"NothingToReport", [](Sandbox&, Appliance&, PatchVersion&) {}, 0, informed(""), ""},
    {"Installed60Build7320",
     [](Sandbox&, Appliance& a, PatchVersion&) {
         a.minor = 0;
         // One build below the 7321 that the message asks for.
         a.build = 7320;
     },
     62, blocked("Please install KOS 6.0-7321 first."), "orgKOSVersion=600"},
    {"Installed52Build5564",
     [](Sandbox&, Appliance& a, PatchVersion&) {
         // The minor number stays at the Appliance default; the build is one below the 5565 in the
         // message.
         a.major = 5;
         a.build = 5564;
     },
     62, blocked("Please install KOS 5.2-5565 first."), "Version not enough"},
    {"Installed42",
     [](Sandbox&, Appliance& a, PatchVersion&) {
         a.major = 4;
         a.build = 3200;
     },
     62, blocked("Please install KOS 4.3 first."), "Version not enough"},
    {"VersionTextMissingGoesOn",
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         a.minor = 0;
         a.build = 7320;
         // Replaces the full strings file, leaving out not_enough_version. The same 6.0-7320 that
         // blocks in the first version row now passes with status 0, and the leading note comes
         // last in the file instead of first.
         sb.keyValues(std::string(kPatchDir) + "/texts/enu/strings", {"must_read_description_short=NOTE"});
     },
     0, "can_continue=yes\nreason=\nleading_note=NOTE\n", "Failed to find key"},
    // A text with conversions of its own: only the first %s is filled, and
    // "%%" prints "%".
    {"VersionTextWithOtherConversions",
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         a.minor = 0;
         a.build = 7320;
         sb.keyValues(std::string(kPatchDir) + "/texts/enu/strings",
                      {"not_enough_version=%n%x%p %s %s %d %% %.9999999s %"});
     },
     62, blocked("%n%x%p KOS 6.0-7321 %s %d % %.9999999s %"), "Version not enough"},
    {"LunVolumeAt100MiB",
     [](Sandbox& sb, Appliance& a, PatchVersion&) {
         // 104857600 bytes is 100 MiB. The small file written next takes one tmpfs page, so with
         // 4096-byte pages exactly 100 MiB stays free, and that still blocks.
         sb.tmpfs("/volume2", 104857600 + 4096);
         sb.write("/volume2/@iSCSITrg/iscsi_lun.conf", "[lun1]\nsize=1\n");
         // The volume table and the mount list must name the same volumes. Both list /volume1 too,
         // but it gets no LUN file here, and the reason names /volume2 alone.
         sb.write("/run/keststorage/volumetab", "/dev/vg1000/lv /volume1 normal none loc-internal cnr-internal\n"
                                                "/dev/vg1/lv2 /volume2 normal none loc-internal cnr-internal\n");
         a.mounts = "/dev/md0 / ext4 rw 0 0\n/dev/vg1000/lv /volume1 ext4 rw 0 0\n/dev/vg1/lv2 /volume2 ext4 rw 0 0\n";
     },
     62, blocked("FULL<br>[/volume2]"), "Failed to pass free volume space hard check for iSCSI LUN updater."},
    {"LdapOnClusterAt15016",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         activeCluster(sb);
         // The last installed build that blocks; the next row repeats this setup with 15017 and
         // passes.
         a.build = 15016;
         p.build = 15100;
         sb.write(kLdapService, R"({"auto_start":"yes","init_job_map":{"upstart":["slapd"]}})");
     },
     62, blocked("LDAP<br>"), "Failed to check ldap server enable state."},
    {"LdapOnClusterAt15017",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         activeCluster(sb);
         a.build = 15017;
         p.build = 15100;
         sb.write(kLdapService, R"({"auto_start":"yes","init_job_map":{"upstart":["slapd"]}})");
     },
     0, informed(""), ""},
    {"LdapDisabledOnCluster",
     [](Sandbox& sb, Appliance& a, PatchVersion& p) {
         activeCluster(sb);
         a.build = 15016;
         p.build = 15100;
         // Differs from the blocking row at 15016 in auto_start alone, so a service that is
         // configured but not started does not block.
         sb.write(kLdapService, R"({"auto_start":"no","init_job_map":{"upstart":["slapd"]}})");
     },
     0, informed(""), ""},
    {"PackageTheClusterDoesNotSupport",
     [](Sandbox& sb, Appliance&, PatchVersion&) {
         activeCluster(sb);
         // Must come after activeCluster, whose tool exits 1. Exit 0 is taken as the package being
         // there, which blocks.
         sb.fakeTool("/usr/kest/bin/kestpkg", "exit 0");
     },
     62, blocked("Remove Quillmere from the cluster."), "Failed to check if any conflict pkg exists."},
    {"DisasterRecovery", [](Sandbox& sb, Appliance&, PatchVersion&) { sb.write("/tmp/.systemdr.running", ""); },
     62, blocked("DR<br>"), "Failed to upgrade due to some reason in VelnorDR."},
    {"DisasterRecoverySkipped",
     [](Sandbox& sb, Appliance&, PatchVersion&) {
         sb.write("/tmp/.systemdr.running", "");
         // Lifts the block of the row above. The next row gives the same marker to uid 65534, and
         // the block is back.
         sb.write("/tmp/.skip_dr_upgrade_check", "");
     },
     0, informed(""), ""},
    {"DisasterRecoverySkipMarkerOfAnotherUser",
     [](Sandbox& sb, Appliance&, PatchVersion&) {
         sb.write("/tmp/.systemdr.running", "");
         sb.write("/tmp/.skip_dr_upgrade_check", "");
         ::lchown(sb.host("/tmp/.skip_dr_upgrade_check").c_str(), 65534, 65534);
     },
     62, blocked("DR<br>"), "Failed to upgrade due to some reason in VelnorDR."},
    {"OnlyIncompatible", [](Sandbox& sb, Appliance&, PatchVersion&) { enablePackage(sb, "Orvessa"); }, 62,
     informed("INCOMPAT" + item("Orvessa") + "<br>"), "Inform user or block update flow"},
    {"OnlyNeverSupported", [](Sandbox& sb, Appliance&, PatchVersion&) { enablePackage(sb, "Calbrin"); }, 62,
     informed("NEVER" + item("Calbrin") + "<br>"), ""},
    {"BothPackageLists",
     [](Sandbox& sb, Appliance&, PatchVersion&) {
         // Enabled in a different order from the expected lists, which shows that the report keeps
         // an order of its own. The reported names may also differ from the ids: GastelKeep
         // appears as "Gastel Keep".
         for (const char* id : {"BrantelWard", "Orvessa", "Calbrin", "Tambrel", "GastelKeep"}) {
             enablePackage(sb, id);
         }
         sb.mkdir("/var/packages/VoskaSync");  // installed, not enabled
     },
     62,
     informed("INCOMPAT" + item("Tambrel") + item("Orvessa") + "<br>NEVER" + item("Calbrin") + item("Gastel Keep") +
              item("Brantel Ward") + "<br>"),
     ""},
    {"NoRoomForNewPackages", [](Sandbox&, Appliance&, PatchVersion& p) { p.packageExtractSize = 40000; }, 62,
     informed("FULL<br>"), ""},
    {"Office241", [](Sandbox& sb, Appliance&, PatchVersion&) { office(sb, "2.4.1"); }, 62, informed("OFFICE3<br>"),
     ""},
    {"Office1WithCloud",
     [](Sandbox& sb, Appliance&, PatchVersion&) {
         office(sb, "1.2");
         // The INFO file of this second package turns the OFFICE3 text into OFFICE3CLOUD; the two
         // are not reported together.
         sb.write("/var/packages/Ferrowind/INFO", "version=\"1\"\n");
     },
     62, informed("OFFICE3CLOUD<br>"), ""},
    {"Office30", [](Sandbox& sb, Appliance&, PatchVersion&) { office(sb, "3.0"); }, 0, informed(""), ""},
    {"Office09", [](Sandbox& sb, Appliance&, PatchVersion&) { office(sb, "0.9"); }, 0, informed(""), ""},
    {"EverythingInforms",
     [](Sandbox& sb, Appliance&, PatchVersion& p) {
         // Three reasons at once: they are joined in a fixed order, packages, then space, then
         // office, each closed by its own <br>.
         enablePackage(sb, "Tambrel");
         p.packageExtractSize = 40000;
         office(sb, "2.0");
     },
     62, informed("INCOMPAT" + item("Tambrel") + "<br>FULL<br>OFFICE3<br>"), ""},
    {"NoStringsFile",
     [](Sandbox& sb, Appliance&, PatchVersion&) { sb.remove(std::string(kPatchDir) + "/texts"); }, 62, "",
     "Failed to get strings! /volume1/upd@te/texts/enu/strings"},
    {"NoPatchVersion",
     [](Sandbox& sb, Appliance&, PatchVersion&) { sb.write(std::string(kPatchDir) + "/VERSION", "junk\n"); }, 62, "",
     "soft check failed"},
};

class FullVolume : public ::testing::TestWithParam<FullCase> {};

// Builds the sandbox in layers and runs the updater with -p. The caller keeps the sandbox, so it
// can read the reason file and the owners of files afterwards.
Result runCheck(Sandbox& sb, const std::function<void(Sandbox&, Appliance&, PatchVersion&)>& fixture,
                const std::vector<std::string>& extraArgs = {})
{
    // Comes before the fixture, since fixtures put the fake kestpkg and the LDAP service file
    // below /usr.
    sb.writableUsr();
    Appliance a;
    a.systemPartitionBytes = 0;
    PatchVersion p;
    // Written before the fixture so that a row can overwrite the texts or remove them.
    sb.keyValues(std::string(kPatchDir) + "/texts/enu/strings", kStrings);
    fixture(sb, a, p);
    // Has to follow the fixture, or the version and mounts a row sets in `a` would not reach the
    // sandbox.
    a.apply(sb);
    // Keeps a VERSION the fixture wrote itself, such as the "junk" of NoPatchVersion, which p
    // would otherwise overwrite.
    if (!sb.exists(std::string(kPatchDir) + "/VERSION")) {
        p.write(sb, kPatchDir);
    }
    std::string updater = sb.installUpdater(kPatchDir);
    std::vector<std::string> argv = {updater, "-p"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return sb.run(argv);
}

TEST_P(FullVolume, Table)
{
    const FullCase& c = GetParam();
    Sandbox sb;
    Result r = runCheck(sb, c.fixture);
    EXPECT_EQ(r.status, c.status) << r.syslogText();
    EXPECT_EQ(sb.read(kReason), c.reason) << r.syslogText();
    // An empty log text means the row checks nothing about the log, not that the log must be
    // empty.
    if (*c.log != '\0') {
        EXPECT_TRUE(r.logged(c.log)) << r.syslogText();
    }
}

// The row names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Check, FullVolume, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FullVolumeCluster, PassiveNodeLeavesReasonFileAlone)
{
    Sandbox sb;
    Result r = runCheck(sb, [](Sandbox& s, Appliance& a, PatchVersion&) {
        // Without ha_role_active this is the passive node.
        s.write("/tmp/.ha.running", "");
        // The old content contradicts the expected status 0, so any rewrite of the file would show
        // in the comparison.
        s.write(kReason, "can_continue=no\nreason=old\n");
        a.build = 7000;  // would block on an active node
    });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(sb.read(kReason), "can_continue=no\nreason=old\n");
}

TEST(FullVolumeCluster, PackageToolAskedOnlyOnCluster)
{
    Sandbox sb;
    Result r = runCheck(sb, [](Sandbox& s, Appliance&, PatchVersion&) { activeCluster(s); });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    // The exact list also proves that the tool is asked once, about this one package.
    EXPECT_EQ(r.toolCalls, std::vector<std::string>{"/usr/kest/bin/kestpkg version Quillmere"});
    // A fresh sandbox, so that the cluster markers of the first run are gone.
    Sandbox single;
    r = runCheck(single, [](Sandbox& s, Appliance&, PatchVersion&) {
        // Exit 0 would block on a cluster; here the status stays 0 because the tool is not run at
        // all.
        s.fakeTool("/usr/kest/bin/kestpkg", "exit 0");
    });
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_TRUE(r.toolCalls.empty());
}

TEST(FullVolumeStrings, LanguageOption)
{
    Sandbox sb;
    Result r = runCheck(
        sb,
        [](Sandbox& s, Appliance&, PatchVersion&) {
            // The enu texts are still in place with NOTE, so HINWEIS in the result can come just
            // from the ger file.
            s.keyValues(std::string(kPatchDir) + "/texts/ger/strings", {"must_read_description_short=HINWEIS"});
        },
        {"-l", "ger"});
    EXPECT_EQ(r.status, 0) << r.syslogText();
    EXPECT_EQ(sb.read(kReason), "leading_note=HINWEIS\ncan_continue=yes\nreason=\n");
}

// Whatever another user plants at the reason file's name is neither
// followed nor kept.
TEST(FullVolumeSharedTmp, PlantedReasonFile)
{
    for (bool link : {true, false}) {
        Sandbox sb;
        // A failed ASSERT inside this lambda leaves the lambda alone; runCheck still goes on with
        // the run.
        Result r = runCheck(sb, [link](Sandbox& s, Appliance&, PatchVersion&) {
            s.write("/etc/victim", "keep\n");
            if (link) {
                s.symlink("/etc/victim", kReason);
                // lchown gives away the link itself; chown would follow it and change the owner of
                // /etc/victim.
                ASSERT_EQ(::lchown(s.host(kReason).c_str(), 1000, 1000), 0);
            } else {
                // The forged line and the 0666 mode are both traceable: the content must be gone
                // and the mode must end as 0644.
                s.write(kReason, "forged=1\ncan_continue=yes\n", 0666);
                ASSERT_EQ(::chown(s.host(kReason).c_str(), 1000, 1000), 0);
            }
            enablePackage(s, "Orvessa");
        });
        EXPECT_EQ(r.status, 62);
        EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
        EXPECT_EQ(sb.read(kReason), informed("INCOMPAT" + item("Orvessa") + "<br>"));
        struct stat st {};
        // lstat does not follow links, so a planted link still in place would fail the regular
        // file check below.
        ASSERT_EQ(::lstat(sb.host(kReason).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0U);
        EXPECT_EQ(st.st_mode & 07777, 0644U);
    }
}

// Escapes are read from left to right: "%%s" gives "%s" and leaves the argument unused, while
// "%%%s" gives "%" and then the argument, "%X".
TEST(FullVolumeText, FormatTable)
{
    struct Row {
        const char* text;
        const char* arg;
        // The size told to the function, with room for the terminating zero: 6 holds "abc X" plus
        // the zero, so "YZ" is cut off. It must not exceed the 64 bytes of `out`.
        size_t size;
        const char* out;
    } rows[] = {
        {"a %s b", "X", 64, "a X b"},
        {"%s%s", "X", 64, "X%s"},
        {"%n %x %s", "X", 64, "%n %x X"},
        {"no conversion", "X", 64, "no conversion"},
        {"%", "X", 64, "%"},
        {"%%s", "X", 64, "%s"},
        {"100%% of %s", "X", 64, "100% of X"},
        {"%%%s", "X", 64, "%X"},
        {"%s %%", "X", 64, "X %"},
        {"abc %s", "XYZ", 6, "abc X"},
        {"", "X", 64, ""},
    };
    for (const Row& r : rows) {
        char out[64];
        size_t n = UPDTFormatText(out, r.size, r.text, r.arg);
        EXPECT_STREQ(out, r.out) << r.text;
        // The return value is the length actually written: 5 for the cut row, where snprintf would
        // return the uncut length, 7.
        EXPECT_EQ(n, std::strlen(r.out));
    }
}

}  // namespace
