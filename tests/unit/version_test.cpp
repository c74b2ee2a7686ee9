// Version records and the upgrade-path rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>

#include "fixture.hpp"
#include "sandbox/sandbox.hpp"
#include "updater/preflight/preflight.h"

namespace {

using testing_util::TempDir;

// Feeds the version readers and the upgrade rule with small files and tables of cases. The reader
// tests write a VERSION file into a temporary directory and compare the return value, the result
// code and some of the fields; the table's rows other than Complete and Empty change one line of
// this complete text by means of with(). The upgrade rule gets its two records filled in by hand
// and runs in a sandbox, where the message and the update log are read back afterwards.
const char* kPatchVersion =
    "unique=\"kestrel_arm64_ks918\"\nmajorversion=\"6\"\nminorversion=\"3\"\nbuildphase=\"0\"\n"
    "productversion=\"6.3\"\nbuildnumber=\"7500\"\nextractsize=\"1024\"\npackageextractsize=\"512\"\n"
    "indexdbextractsize=\"7\"\nkesthdpackimgextractsize=\"9\"\n";

// Swaps the line of `key` for `line`, or drops it when `line` is empty. The key must be in the
// text, since replace throws when find returned npos. The first match counts even inside a longer
// key: "extractsize=" is also the tail of "packageextractsize=", so kPatchVersion must keep
// extractsize ahead of the other size keys.
std::string with(std::string text, const std::string& key, const std::string& line)
{
    size_t at = text.find(key + "=");
    size_t end = text.find('\n', at);
    // The + 1 takes the line feed along, so a dropped line leaves no empty one behind.
    text.replace(at, end - at + 1, line.empty() ? "" : line + "\n");
    return text;
}

// One VERSION text with the expected return value and result code; `code` is compared only when
// `rc` is not 0.
struct ReaderCase {
    const char* name;
    std::string content;
    int rc;
    int code;
};

[[maybe_unused]] void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class PatchVersionReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PatchVersionReader, Table)
{
    const ReaderCase& c = GetParam();
    TempDir t;
    t.write("VERSION", c.content);
    // The record is zeroed for each row, so nothing carries over between cases.
    UPDTPatchVersion rec{};
    int code = 0;
    EXPECT_EQ(UPDTGetPatchVersion(t.dir().c_str(), &rec, &code), c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(code, c.code);
    }
}

// Failing rows expect code 7, except a missing unique, which gives 9; a missing productversion is
// no failure. The size limit is 2^40: 1099511627776 passes and one more fails. 9223372036854775808
// is 2^63, the first value an int64_t can't hold. Zero and a leading plus sign are accepted, while
// a minus sign or trailing text is not. The replaced lines carry no quotes, so values are read
// with or without them.
INSTANTIATE_TEST_SUITE_P(
    Table, PatchVersionReader,
    ::testing::Values(ReaderCase{"Complete", kPatchVersion, 0, 0}, ReaderCase{"Empty", "", -1, 7},
                      ReaderCase{"NoUnique", with(kPatchVersion, "unique", ""), -1, 9},
                      ReaderCase{"NoMajor", with(kPatchVersion, "majorversion", ""), -1, 7},
                      ReaderCase{"MajorTooLong", with(kPatchVersion, "majorversion", "majorversion=12345"), -1, 7},
                      ReaderCase{"BuildZero", with(kPatchVersion, "buildnumber", "buildnumber=0"), -1, 7},
                      ReaderCase{"BuildNotANumber", with(kPatchVersion, "buildnumber", "buildnumber=abc"), -1, 7},
                      ReaderCase{"VersionBelowOne", with(kPatchVersion, "majorversion", "majorversion=0"), -1, 7},
                      ReaderCase{"NoKesthdpackSize", with(kPatchVersion, "kesthdpackimgextractsize", ""), -1, 7},
                      ReaderCase{"NoProductVersion", with(kPatchVersion, "productversion", ""), 0, 0},
                      // Sizes that the space checks and progress values could not add up or
                      // scale without wrapping are a failed read, never a wrapped sum.
                      ReaderCase{"HugeSize", with(kPatchVersion, "extractsize", "extractsize=" + std::string(126, '9')), -1,
                                 7},
                      ReaderCase{"SizeJustPastInt64", with(kPatchVersion, "packageextractsize", "packageextractsize=9223372036854775808"),
                                 -1, 7},
                      ReaderCase{"SizeAboveLimit", with(kPatchVersion, "indexdbextractsize", "indexdbextractsize=1099511627777"),
                                 -1, 7},
                      ReaderCase{"SizeAtLimit", with(kPatchVersion, "indexdbextractsize", "indexdbextractsize=1099511627776"),
                                 0, 0},
                      ReaderCase{"NegativeSize", with(kPatchVersion, "extractsize", "extractsize=-1"), -1, 7},
                      ReaderCase{"NegativeKesthdpackSize",
                                 with(kPatchVersion, "kesthdpackimgextractsize", "kesthdpackimgextractsize=-5"), -1, 7},
                      ReaderCase{"SizeNotANumber", with(kPatchVersion, "extractsize", "extractsize=abc"), -1, 7},
                      ReaderCase{"SizeWithTrailingText", with(kPatchVersion, "packageextractsize", "packageextractsize=12kb"),
                                 -1, 7},
                      ReaderCase{"SizeWithPlusSign", with(kPatchVersion, "extractsize", "extractsize=+1024"), 0, 0},
                      ReaderCase{"SizeZero", with(kPatchVersion, "extractsize", "extractsize=0"), 0, 0},
                      ReaderCase{"SizeTooLong", with(kPatchVersion, "extractsize", "extractsize=" + std::string(128, '9')), -1,
                                 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PatchVersionFile, MustBeNonEmptyOwnerReadableRegularFile)
{
    TempDir t;
    UPDTPatchVersion rec{};
    int code = 0;
    // The directory is still empty here: a missing file gives the same code 7 as a bad one.
    EXPECT_EQ(UPDTGetPatchVersion(t.dir().c_str(), &rec, &code), -1);
    EXPECT_EQ(code, 7);
    std::string p = t.write("VERSION", kPatchVersion);
    // Group and others may read, the owner may not. Root could open the file regardless, so under
    // root the refusal has to come from the mode bits and not from a failed open.
    ASSERT_EQ(::chmod(p.c_str(), 0044), 0);
    // Cleared so that the 7 below must come from this call and not from the one before.
    code = 0;
    EXPECT_EQ(UPDTGetPatchVersion(t.dir().c_str(), &rec, &code), -1);
    EXPECT_EQ(code, 7);
    ASSERT_EQ(::chmod(p.c_str(), 0400), 0);
    EXPECT_EQ(UPDTGetPatchVersion(t.dir().c_str(), &rec, &code), 0);
    // Major times 100 plus minor: 6 and 3 give 603.
    EXPECT_EQ(rec.version, 603);
    EXPECT_EQ(rec.buildnumber, 7500);
    EXPECT_EQ(rec.extractsize, 1024);
    EXPECT_EQ(rec.indexdbextractsize, 7);
    EXPECT_EQ(rec.kesthdpackimgextractsize, 9);
    EXPECT_STREQ(rec.unique, "kestrel_arm64_ks918");
}

// The system's record is put together from two files below the given root: kestinfo.conf for the
// model and VERSION for the numbers.
TEST(SystemVersion, ReadsAndValidates)
{
    TempDir t;
    ::mkdir(t.path("etc.defaults").c_str(), 0755);
    t.write("etc.defaults/kestinfo.conf", "unique=\"m\"\n");
    t.write("etc.defaults/VERSION",
            "majorversion=6\nminorversion=123\nbuildphase=beta\nbuildnumber=7400\nproductversion=6.2\n");
    UPDTSystemVersion rec{};
    int code = 0;
    ASSERT_EQ(UPDTGetSystemVersion(t.dir().c_str(), &rec, &code), 0);
    // Only the last two digits of the minor version count: 6 * 100 + 123 % 100 = 623.
    EXPECT_EQ(rec.version, 623);
    // A phase that is not a number, here "beta", is read as 0 and does not fail the call.
    EXPECT_EQ(rec.buildphase, 0);
    // The conf file written above has no os_name, so this is the default.
    EXPECT_STREQ(rec.os_name, "KOS");
    // A build number of 0 is refused with code 6, as is the missing minor version in the next
    // file.
    t.write("etc.defaults/VERSION", "majorversion=6\nminorversion=2\nbuildphase=0\nbuildnumber=0\n");
    EXPECT_EQ(UPDTGetSystemVersion(t.dir().c_str(), &rec, &code), -1);
    EXPECT_EQ(code, 6);
    t.write("etc.defaults/VERSION", "majorversion=6\nbuildphase=0\nbuildnumber=7400\n");
    EXPECT_EQ(UPDTGetSystemVersion(t.dir().c_str(), &rec, &code), -1);
    EXPECT_EQ(code, 6);
    // Now the conf file has no unique. VERSION still lacks its minor version, which alone gave 6,
    // so the 8 shows that the missing model takes precedence.
    t.write("etc.defaults/kestinfo.conf", "os_name=DSM\n");
    EXPECT_EQ(UPDTGetSystemVersion(t.dir().c_str(), &rec, &code), -1);
    EXPECT_EQ(code, 8);
    int unused = 0;
    EXPECT_EQ(UPDTGetSystemVersion(nullptr, &rec, &unused), -1);
}

// The first numbers and `product` describe the installed system, the patch numbers the update; the
// patch's minor version is fixed at 3 in the test body. A `code` of 0 means the upgrade is
// allowed.
struct PathCase {
    const char* name;
    int major, minor, build;
    const char* product;
    int patchMajor, patchBuild;
    bool netInstall, sameBuild;
    int code;
    const char* message;  // "" for none
    const char* logLine;  // "" for none
};

[[maybe_unused]] void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

const PathCase kPaths[] = {
    {"Newer", 6, 2, 7400, "6.2", 6, 7500, false, false, 0, "", "Upgrade from version 6.2.7400 to version 6.3.7500"},
    {"NoProductVersion", 6, 2, 7400, "", 6, 7500, false, false, 0, "", "Upgrade from version 6.2.0.7400 to version 6.3.7500"},
    {"OldestAccepted", 6, 2, 7321, "6.2", 6, 7322, false, false, 0, "", ""},
    {"TooOld", 6, 2, 7320, "6.2", 6, 7500, false, false, 20, "Please upgrade to KOS 6.0-7321 first.", ""},
    {"TooOldButNetInstall", 6, 2, 7320, "6.2", 6, 7500, true, false, 0, "", ""},
    {"SixTwoBefore5565", 6, 2, 5564, "6.2", 6, 7500, false, false, 20, "Please upgrade to KOS 5.2-5565 first.", ""},
    {"FiveZero", 5, 0, 5565, "5.0", 6, 7500, false, false, 20, "Please upgrade to KOS 6.0-7321 first.", ""},
    {"FiveZeroOld", 5, 0, 5000, "5.0", 6, 7500, false, false, 20, "Please upgrade to KOS 5.2-5565 first.", ""},
    {"FourNineNine", 4, 99, 7000, "4.99", 6, 7500, false, false, 20, "Please upgrade to KOS 5.0 first.", ""},
    {"FourThree", 4, 3, 4000, "4.3", 6, 7500, false, false, 20, "Please upgrade to KOS 5.0 first.", ""},
    {"FourTwo", 4, 2, 4000, "4.2", 6, 7500, false, false, 20, "Please upgrade to KOS 4.3 first.", ""},
    {"TwoOne", 2, 1, 1000, "2.1", 6, 7500, false, false, 20, "Please upgrade to KOS 4.3 first.", ""},
    {"TwoZero", 2, 0, 1000, "2.0", 6, 7500, false, false, 20, "Please upgrade to KOS 2.1 first.", ""},
    {"MajorOne", 1, 9, 9000, "1.9", 6, 9500, true, false, 13, "", ""},
    {"PatchMajorOne", 6, 2, 7400, "6.2", 1, 9500, false, false, 13, "", ""},
    {"SameBuild", 6, 2, 7500, "6.2", 6, 7500, false, false, 10, "", ""},
    {"SameBuildNetInstall", 6, 2, 7500, "6.2", 6, 7500, true, false, 0, "", ""},
    {"SameBuildAllowed", 6, 2, 7500, "6.2", 6, 7500, false, true, 0, "", ""},
    {"OlderPatchNetInstall", 6, 2, 7500, "6.2", 6, 7499, true, true, 10, "", ""},
};

class UpgradePath : public ::testing::TestWithParam<PathCase> {};

// The rule writes the message and update log at their fixed paths, so it
// runs inside a sandbox.
TEST_P(UpgradePath, Table)
{
    const PathCase& c = GetParam();
    sandbox::Sandbox sb;
    // The update log is expected in this directory, so it is made before the rule runs.
    sb.mkdir("/var/log");
    sandbox::Result r = sb.call([&] {
        UPDTSystemVersion sys{};
        sys.majorversion = c.major;
        sys.minorversion = c.minor;
        // The same formula as the reader's: 4.99 becomes 499 and 2.1 becomes 201. The rule is
        // handed records here, so the test has to derive this field itself.
        sys.version = c.major * 100 + c.minor % 100;
        sys.buildnumber = c.build;
        std::snprintf(sys.productversion, sizeof sys.productversion, "%s", c.product);
        UPDTPatchVersion patch{};
        patch.majorversion = c.patchMajor;
        patch.minorversion = 3;
        patch.version = c.patchMajor * 100 + 3;
        patch.buildnumber = c.patchBuild;
        std::snprintf(patch.productversion, sizeof patch.productversion, "6.3");
        int code = 0;
        int rc = UPDTCheckUpgradePath(&sys, &patch, c.netInstall, c.sameBuild, &code);
        // The return value and the code are folded into one status, which is what the table's
        // `code` column is compared with.
        return rc == 0 ? 0 : code;
    });
    EXPECT_EQ(r.status, c.code) << r.syslogText();
    std::string message = sb.read("/tmp/update.message");
    if (*c.message != '\0') {
        EXPECT_EQ(message, std::string("extramsg=\"") + c.message + "\"\n");
    } else {
        EXPECT_EQ(message, "");
    }
    std::string log = sb.read("/var/log/kestupdate.log");
    // The search runs from the tab before the text to the line feed after it, so the start of the
    // line is left open but the text must be complete. An accepted row with an empty logLine does
    // not look at the log, so "" there does not promise that nothing was written.
    if (*c.logLine != '\0') {
        EXPECT_NE(log.find(std::string("\t") + c.logLine + "\n"), std::string::npos) << log;
    }
    if (c.code != 0) {
        EXPECT_EQ(log, "") << "a refusal writes no update log line";
    }
}

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, UpgradePath, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModelRule, IgnoresAsciiCaseOverFirst128Bytes)
{
    EXPECT_TRUE(UPDTSameModel("Kestrel_ARM64", "kestrel_arm64"));
    EXPECT_FALSE(UPDTSameModel("kestrel_arm64", "kestrel_x86"));
    // Both strings share 128 bytes and differ in the 129th, which no longer counts.
    std::string a(128, 'a');
    EXPECT_TRUE(UPDTSameModel((a + "x").c_str(), (a + "y").c_str()));
}

}  // namespace
