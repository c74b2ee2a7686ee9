// Sampled checksums and checksum list verification.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include <klib/cksum.h>
#include <klib/error.h>

#include "fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using testing_util::TempDir;

// Checks the checksum calls from three sides: the sample taken from one path, a whole
// checksum.kest list, and the lines of a list that name one file or directory. Samples are taken
// straight from files in a temporary directory, while the list checks run inside a sandbox whose
// files are written from outside first. The table tests get correct lines from line_for, let each
// row's function assemble or spoil them, write the result as the list and compare the returned
// code. The last test plants entries under the old temporary name and checks that they come
// through unchanged.
TEST(CksumSample, Rules)
{
    TempDir t;
    // The offset argument goes both ways. Going in, -1 lets the function pick a place and other
    // values are a recorded field 4, which is offset plus size; coming out, it is the offset that
    // was used.
    int64_t offset = -1;
    int64_t sum = 0;
    int64_t size = 0;
    std::string two = t.write("two", "\x01\x02");
    ASSERT_EQ(KLIBCCksumSample(two.c_str(), &offset, &sum, &size), 0U);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(sum, 3);
    EXPECT_EQ(size, 2);

    std::string ten = t.write("ten", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a");
    // 18 less the size 10 asks for offset 8, where four bytes would run past the end at 10. The
    // expected answer is offset 4, whose bytes 5, 6, 7 and 8 add up to 26.
    offset = 8 + 10;  // a recorded field 4 of offset 8
    ASSERT_EQ(KLIBCCksumSample(ten.c_str(), &offset, &sum, &size), 0U);
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(sum, 5 + 6 + 7 + 8);
    offset = 4 + 10;
    ASSERT_EQ(KLIBCCksumSample(ten.c_str(), &offset, &sum, &size), 0U);
    EXPECT_EQ(offset, 4) << "passing field 4 back yields the same offset";
    // The picked offset can differ from run to run, so the loop checks a property and not a value:
    // offset plus size, handed back, must give the same offset and the same sum. Verifying a
    // recorded line depends on this.
    for (int i = 0; i < 50; ++i) {
        offset = -1;
        ASSERT_EQ(KLIBCCksumSample(ten.c_str(), &offset, &sum, &size), 0U);
        int64_t again = offset + size;
        int64_t sum2 = 0;
        ASSERT_EQ(KLIBCCksumSample(ten.c_str(), &again, &sum2, &size), 0U);
        EXPECT_EQ(again, offset);
        EXPECT_EQ(sum2, sum);
    }

    // There are no bytes to add up here, so the sum is a fixed value, and field 4 of such a line
    // comes out as 0.
    std::string empty = t.write("empty", "");
    offset = -1;
    ASSERT_EQ(KLIBCCksumSample(empty.c_str(), &offset, &sum, &size), 0U);
    EXPECT_EQ(sum, 2767);
    EXPECT_EQ(offset + size, 0);

    // An ordinary open of a FIFO for reading waits for a writer, and there is none here; the
    // expected offset and sum are fixed values.
    ASSERT_EQ(::mkfifo(t.path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(KLIBCCksumSample(t.path("fifo").c_str(), &offset, &sum, &size), 0U);
    EXPECT_EQ(offset, 51);
    EXPECT_EQ(sum, 1824);
    ASSERT_EQ(KLIBCCksumSample("/dev/null", &offset, &sum, &size), 0U);
    EXPECT_EQ(sum, 1814);

    ASSERT_EQ(::symlink("ten", t.path("link").c_str()), 0);
    // A link's size is the length of its target text, "ten", so field 4 of 4 gives offset 4 - 3 =
    // 1. The link is not followed: the bytes of ten play no part in the sum.
    offset = 1 + 3;  // link size 3, offset 1
    ASSERT_EQ(KLIBCCksumSample(t.path("link").c_str(), &offset, &sum, &size), 0U);
    EXPECT_EQ(sum, 1) << "a link's sum is its offset";

    // Field 4 of 5 less the size 10 gives offset -5, which is refused and not taken as a request
    // for a random sample.
    offset = 5;  // below the size: a negative offset
    EXPECT_EQ(KLIBCCksumSample(ten.c_str(), &offset, &sum, &size), KLIB_ERR_OUT_OF_RANGE);
    EXPECT_EQ(KLIBCCksumSample(t.path("none").c_str(), &offset, &sum, &size), KLIB_ERR_STAT);
}

// Builds a correct list line: CRC, size, name, offset plus size, sample sum. The offset is picked
// by the sampling call, so two calls for one file may give different lines that are both valid.
// `name` is written as given and need not belong to `path`, which lets a test list a file under a
// name that leaves the directory.
std::string line_for(const std::string& path, const std::string& name)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The CRC is zlib's CRC-32, so the /usr/bin/cksum that the verifier runs must report the same
    // kind. The POSIX cksum algorithm gives other numbers for the same bytes.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    int64_t offset = -1;
    int64_t sum = 0;
    int64_t size = 0;
    KLIBCCksumSample(path.c_str(), &offset, &sum, &size);
    return std::to_string(crc) + " " + std::to_string(size) + " " + name + " " + std::to_string(offset + size) + " " +
           std::to_string(sum);
}

// One list and the code expected from checking it, 0 for an accepted list. The function receives
// lines without line ends, so each row adds its own newlines and can leave one out on purpose.
struct ListCase {
    // Becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores, and must be unique in the table.
    const char* name;
    // Builds the list from the good lines of files a and b.
    std::function<std::string(const std::string& a, const std::string& b)> list;
    uint32_t result;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as ListCase. Without it a failure would print the parameter as raw bytes.
[[maybe_unused]] void PrintTo(const ListCase& c, std::ostream* os)
{
    *os << c.name;
}

// Returns the blank-separated field number `i`, counted from 0, so field 3 is what the other
// comments call the fourth. Past the end of the line the extraction fails without touching `f`,
// and the last field comes back instead of an empty string.
std::string field(const std::string& line, int i)
{
    std::istringstream in(line);
    std::string f;
    for (int k = 0; k <= i; ++k) {
        in >> f;
    }
    return f;
}

// Rebuilds the line with single spaces between the fields and `value` in place of field `i`,
// counted from 0. An index past the last field changes nothing, so a row using one would test a
// good line.
std::string replace_field(const std::string& line, int i, const std::string& value)
{
    std::istringstream in(line);
    std::string out;
    std::string f;
    for (int k = 0; in >> f; ++k) {
        out += (k > 0 ? " " : "") + (k == i ? value : f);
    }
    return out;
}

// Builds the closing line whose three numbers are the totals of the size, fourth and fifth fields
// of both lines. With the 14 bytes of a and the 5000 of b, the first number is 5014.
std::string trailer(const std::string& a, const std::string& b)
{
    long long sizes = std::stoll(field(a, 1)) + std::stoll(field(b, 1));
    long long fourth = std::stoll(field(a, 3)) + std::stoll(field(b, 3));
    long long sums = std::stoll(field(a, 4)) + std::stoll(field(b, 4));
    return "# Kestcksum " + std::to_string(sizes) + " " + std::to_string(fourth) + " " + std::to_string(sums);
}

// `line` with ignored text after its fifth field, `length` characters long.
std::string padded(const std::string& line, size_t length)
{
    // `length` must be greater than the line's own size, because the subtraction is unsigned and
    // would wrap around. A line of 31 characters padded to 511 gets one space and 479 times x; the
    // newline is not counted.
    return line + " " + std::string(length - line.size() - 1, 'x');
}

// A well-formed line for a file that does not exist. It fails as soon as it is checked, so it
// shows whether the verifier got as far as the line it stands on.
const char* kMissingLine = "1 1 nothere 2 3";

// Rows that break one field start from good lines, so the broken field is the only reason to fail.
// In OffsetOutsideFile the fourth field 1 less the 14 bytes of a gives offset -13, hence the
// separate range code. In WrongSize the CRC stays right and only the size is false.
const ListCase kLists[] = {
    {"Good", [](auto a, auto b) { return a + "\n" + b + "\n"; }, 0},
    {"GoodWithTrailer", [](auto a, auto b) { return a + "\n" + b + "\n" + trailer(a, b) + "\n"; }, 0},
    {"TabsAndExtraText", [](auto a, auto b) { return "\t" + std::regex_replace(a, std::regex(" "), "\t") + " x y\n" + b; },
     0},
    {"WrongCrc", [](auto a, auto b) { return replace_field(a, 0, "123") + "\n" + b + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"WrongSize", [](auto a, auto b) { return a + "\n" + replace_field(b, 1, "1") + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"WrongSample", [](auto a, auto b) { return replace_field(a, 4, "1") + "\n" + b + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"OffsetOutsideFile", [](auto a, auto b) { return replace_field(a, 3, "1") + "\n" + b + "\n"; },
     KLIB_ERR_OUT_OF_RANGE},
    {"EscapesDirectory", [](auto a, auto) { return replace_field(a, 2, "../outside/a") + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    {"EscapesToSiblingWithSamePrefix", [](auto a, auto) { return replace_field(a, 2, "../dir2/a") + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    {"MissingFile", [](auto a, auto) { return replace_field(a, 2, "nothere") + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"EmptyLine", [](auto a, auto b) { return a + "\n\n" + b + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"LoneTrailer", [](auto, auto) { return std::string("# Kestcksum 0 0 0\n"); }, KLIB_ERR_CKSUM_MISMATCH},
    {"TrailerMismatch", [](auto a, auto b) { return a + "\n" + b + "\n# Kestcksum 1 2 3\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"CommentIsNoTrailer", [](auto a, auto b) { return a + "\n# built by hand\n" + b + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"MissingField", [](auto a, auto) { return a.substr(0, a.rfind(' ')) + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"OverlongFields", [](auto, auto) { return std::string(40, '9') + " " + std::string(400, 'n') + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    {"NoFinalNewline", [](auto a, auto b) { return a + "\n" + b; }, 0},
    {"Empty", [](auto, auto) { return std::string(); }, KLIB_ERR_CKSUM_MISMATCH},
    // Lines of 511 characters are read whole; a longer one is an error, never
    // taken for the list's last line with the rest of the list unchecked.
    {"Line511", [](auto a, auto b) { return padded(a, 511) + "\n" + b + "\n"; }, 0},
    {"Line511ThenMissingFile", [](auto a, auto) { return padded(a, 511) + "\n" + kMissingLine + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    {"Line511AtEndWithoutLineEnd", [](auto a, auto b) { return a + "\n" + padded(b, 511); }, 0},
    {"Line512", [](auto a, auto b) { return padded(a, 512) + "\n" + b + "\n"; }, KLIB_ERR_CKSUM_MISMATCH},
    {"Line512ThenMissingFile", [](auto a, auto) { return padded(a, 512) + "\n" + kMissingLine + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    {"Line512AtEndWithoutLineEnd", [](auto a, auto b) { return a + "\n" + padded(b, 512); },
     KLIB_ERR_CKSUM_MISMATCH},
    {"Line2000ThenMissingFile", [](auto a, auto) { return padded(a, 2000) + "\n" + kMissingLine + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    {"Line2000AtEndWithoutLineEnd", [](auto a, auto) { return padded(a, 2000); }, KLIB_ERR_CKSUM_MISMATCH},
    // A negative fourth field would ask for a random sample, which a file of
    // equal bytes matches every time.
    {"NegativeOffset", [](auto a, auto b) { return a + "\n" + replace_field(b, 3, "-1") + "\n"; },
     KLIB_ERR_CKSUM_MISMATCH},
    // Links with the largest offsets: the sums of the fourth and fifth fields
    // pass 64 bits after some 9,300 lines.
    {"TotalsOverflow",
     [](auto, auto) {
         // Each line is valid by itself: l is a link of size 1, the offset is 999999999999999 - 1,
         // and a link's sum is its offset. Only the running totals can make this list fail.
         std::string text;
         for (int i = 0; i < 9300; ++i) {
             text += "0 1 l 999999999999999 999999999999998\n";
         }
         return text;
     },
     KLIB_ERR_CKSUM_MISMATCH},
    {"LinkLine", [](auto, auto) { return std::string("0 1 l 1000 999\n"); }, 0},
};

// An appliance with only its files: the verifier needs /tmp and the
// appliance's /usr/bin/cksum, nothing else.
void bare_appliance(sandbox::Sandbox& sb)
{
    sandbox::Appliance appliance;
    appliance.systemPartitionBytes = 0;
    appliance.volumeBytes = 0;
    appliance.apply(sb);
}

class CheckDir : public ::testing::TestWithParam<ListCase> {};

// The verifier writes /tmp/cksum.tmp and runs /usr/bin/cksum: inside a sandbox.
TEST_P(CheckDir, Table)
{
    // The files are written and their lines computed in the test process, through the sandbox's
    // host paths; only the check itself runs inside.
    const ListCase& c = GetParam();
    sandbox::Sandbox sb;
    bare_appliance(sb);
    sb.write("/data/dir/a", "alpha content\n");
    sb.write("/data/dir/b", std::string(5000, 'b'));
    // Both outside copies have the content of a, so the CRC, size and sample in the escaping rows
    // are right and only the path can cause the refusal. dir2 also begins with the text
    // "/data/dir", which a plain prefix comparison would let through.
    sb.write("/data/outside/a", "alpha content\n");
    sb.write("/data/dir2/a", "alpha content\n");
    // The target text "a" makes the link's size 1, so in LinkLine the fourth field 1000 gives
    // offset 999, and 999 is also the sum.
    sb.symlink("a", "/data/dir/l");
    std::string a = line_for(sb.host("/data/dir/a"), "a");
    std::string b = line_for(sb.host("/data/dir/b"), "b");
    sb.write("/data/dir/checksum.kest", c.list(a, b));
    // The result comes back as an exit status, which holds eight bits, so the code is shifted down
    // here and up again below. This works for codes whose low byte is zero and whose remainder
    // fits in one byte: 0x1200 would travel as 0x12.
    sandbox::Result r = sb.call([] { return static_cast<int>(KLIBCCksumCheckDir("/data/dir") >> 8); });
    EXPECT_EQ(static_cast<uint32_t>(r.status) << 8, c.result) << r.syslogText();
}

INSTANTIATE_TEST_SUITE_P(Lists, CheckDir, ::testing::ValuesIn(kLists),
                         [](const auto& info) { return std::string(info.param.name); });

// The name does not clash with the table test above, whose suite is registered as Lists/CheckDir.
// A read error must not look like the end of the list, or lines behind it would go unchecked
// without notice.
TEST(CheckDir, ReadErrorIsNoEndOfList)
{
    sandbox::Sandbox sb;
    bare_appliance(sb);
    sb.write("/data/dir/a", "alpha\n");
    sb.mkdir("/data/dir/checksum.kest");  // opens, but every read fails
    sandbox::Result r = sb.call([] { return static_cast<int>(KLIBCCksumCheckDir("/data/dir") >> 8); });
    EXPECT_EQ(static_cast<uint32_t>(r.status) << 8, KLIB_ERR_READ);
    // A null and an empty directory name get the same code. Both are called in the test process
    // itself, without the sandbox.
    EXPECT_EQ(KLIBCCksumCheckDir(nullptr), KLIB_ERR_CKSUM_NO_DIR);
    EXPECT_EQ(KLIBCCksumCheckDir(""), KLIB_ERR_CKSUM_NO_DIR);
}

// As ListCase, but for a check of one named file. An empty text means that no checksum.kest is
// written at all, unlike the Empty row above, where an empty list exists and fails as a mismatch.
struct ListedCase {
    const char* name;
    std::function<std::string(const std::string& a, const std::string& b)> list;  // "" for no list
    const char* file;
    uint32_t result;
};

[[maybe_unused]] void PrintTo(const ListedCase& c, std::ostream* os)
{
    *os << c.name;
}

// The missing file and the empty line that fail a full check are passed over here, since only
// lines naming the file count. Every such line must match: NamedTwiceOnceWrong fails although its
// first line is right. The trailer ends the search without its totals being compared, and an
// overlong line is an error because the name could stand in it.
const ListedCase kListed[] = {
    {"Matches", [](auto a, auto b) { return a + "\n" + b + "\n"; }, "b", 0},
    {"OtherLinesAreNotChecked", [](auto a, auto b) { return std::string(kMissingLine) + "\n\n" + a + "\n" + b; }, "b",
     0},
    {"NotNamed", [](auto a, auto) { return a + "\n"; }, "b", KLIB_ERR_NO_ENTRY},
    {"NamedOnlyAfterTheTrailer", [](auto a, auto b) { return a + "\n# Kestcksum 1 2 3\n" + b + "\n"; }, "b",
     KLIB_ERR_NO_ENTRY},
    {"NoList", [](auto, auto) { return std::string(); }, "b", KLIB_ERR_NO_ENTRY},
    {"WrongSize", [](auto a, auto b) { return a + "\n" + replace_field(b, 1, "4999") + "\n"; }, "b",
     KLIB_ERR_CKSUM_MISMATCH},
    {"WrongCrc", [](auto, auto b) { return replace_field(b, 0, "1") + "\n"; }, "b", KLIB_ERR_CKSUM_MISMATCH},
    {"NamedTwiceOnceWrong", [](auto, auto b) { return b + "\n" + replace_field(b, 4, "1") + "\n"; }, "b",
     KLIB_ERR_CKSUM_MISMATCH},
    {"LongLineMayHideTheName", [](auto a, auto b) { return padded(a, 512) + "\n" + b + "\n"; }, "b",
     KLIB_ERR_CKSUM_MISMATCH},
};

class CheckListed : public ::testing::TestWithParam<ListedCase> {};

TEST_P(CheckListed, Table)
{
    const ListedCase& c = GetParam();
    sandbox::Sandbox sb;
    bare_appliance(sb);
    sb.write("/data/dir/a", "alpha content\n");
    sb.write("/data/dir/b", std::string(5000, 'b'));
    std::string text = c.list(line_for(sb.host("/data/dir/a"), "a"), line_for(sb.host("/data/dir/b"), "b"));
    if (!text.empty()) {
        sb.write("/data/dir/checksum.kest", text);
    }
    std::string file = c.file;
    sandbox::Result r =
        sb.call([&] { return static_cast<int>(KLIBCCksumCheckListed("/data/dir", file.c_str()) >> 8); });
    EXPECT_EQ(static_cast<uint32_t>(r.status) << 8, c.result) << r.syslogText();
}

INSTANTIATE_TEST_SUITE_P(Lists, CheckListed, ::testing::ValuesIn(kListed),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload moved out of the patch is checked where it now is, against the
// patch's own lines for it: one file, or the files below a directory.
struct ListedAsCase {
    // The rows "file" and "dir" build the same tree, and `as` decides whether the moved file or
    // the moved directory is checked. Only "damaged" and "escape" change what is written.
    const char* name;
    const char* staged;  // what the volume holds: "file", "dir", "damaged", "escape"
    const char* as;      // the name checked
    uint32_t result;
};

const ListedAsCase kListedAs[] = {
    {"MovedFile", "file", "a", 0},
    {"MovedDirectory", "dir", "pkgs", 0},
    {"DamagedFile", "damaged", "a", KLIB_ERR_CKSUM_MISMATCH},
    {"DamagedFileInDirectory", "damaged", "pkgs", KLIB_ERR_CKSUM_MISMATCH},
    {"NotListed", "file", "other", KLIB_ERR_NO_ENTRY},
    {"LineLeavesTheDirectory", "escape", "pkgs", KLIB_ERR_CKSUM_MISMATCH},
};

class CheckListedAs : public ::testing::TestWithParam<ListedAsCase> {};

TEST_P(CheckListedAs, Table)
{
    const ListedAsCase& c = GetParam();
    sandbox::Sandbox sb;
    bare_appliance(sb);
    sb.write("/data/patch/a", "alpha content\n");
    sb.write("/data/patch/pkgs/one", std::string(3000, '1'));
    std::string list = line_for(sb.host("/data/patch/a"), "a") + "\n" +
                       line_for(sb.host("/data/patch/pkgs/one"), "pkgs/one") + "\n";
    std::string staged = std::string(c.staged);
    // The extra line starts with pkgs/, so it belongs to the directory being checked. Its path
    // ends at /data/secret both from /data/patch/pkgs and from /data/vol/P, and its numbers are
    // right for that file, so only leaving the directory can make it fail.
    if (staged == "escape") {
        sb.write("/data/secret", "alpha content\n");
        list += line_for(sb.host("/data/secret"), "pkgs/../../secret") + "\n";
    }
    sb.write("/data/patch/checksum.kest", list);
    // Moved onto the volume under other names.
    sb.write("/data/vol/A", staged == "damaged" ? "alphA content\n" : "alpha content\n");
    // The damage keeps the size, 3000 bytes here and 14 for the file above. A four-byte sample can
    // miss the one changed byte, but the CRC cannot.
    sb.write("/data/vol/P/one", staged == "damaged" ? std::string(2999, '1') + "2" : std::string(3000, '1'));
    std::string as = c.as;
    // "other" also gets the directory, which exists; the expected code comes from the list having
    // no line for that name.
    std::string path = as == "a" ? "/data/vol/A" : "/data/vol/P";
    sandbox::Result r = sb.call([&] {
        return static_cast<int>(KLIBCCksumCheckListedAs("/data/patch", as.c_str(), path.c_str()) >> 8);
    });
    EXPECT_EQ(static_cast<uint32_t>(r.status) << 8, c.result) << r.syslogText();
}

INSTANTIATE_TEST_SUITE_P(Lists, CheckListedAs, ::testing::ValuesIn(kListedAs),
                         [](const auto& info) { return std::string(info.param.name); });

// The temporary file lives in the run's private work directory: whatever
// another user put at the old fixed name in /tmp neither breaks nor steers
// the check, and stays as it was.
TEST(CheckDirTemp, PlantedNamesInTmpAreLeftAlone)
{
    for (const char* kind : {"link", "directory", "file"}) {
        SCOPED_TRACE(kind);
        sandbox::Sandbox sb;
        bare_appliance(sb);
        sb.write("/data/dir/a", "alpha\n");
        std::string line = line_for(sb.host("/data/dir/a"), "a");
        sb.write("/data/dir/checksum.kest", line + "\n");
        sb.write("/etc/victim", "keep\n");
        std::string planted = sb.host("/tmp/cksum.tmp");
        if (std::string(kind) == "link") {
            sb.symlink("/etc/victim", "/tmp/cksum.tmp");
        } else if (std::string(kind) == "directory") {
            sb.mkdir("/tmp/cksum.tmp", 0777);
        } else {
            // Holds the right CRC and size of the intact file. A check that read this file instead
            // of its own would still accept the list after the file is damaged below.
            sb.write("/tmp/cksum.tmp", field(line, 0) + " " + field(line, 1) + "\n", 0666);
        }
        // lchown and lstat act on a link itself, so the victim file keeps its owner and the values
        // compared later are those of the planted entry.
        ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
        struct stat before {};
        ASSERT_EQ(::lstat(planted.c_str(), &before), 0);

        std::string crc = field(line, 0);
        std::string size = field(line, 1);
        // The check and both comparisons share one call, because the comparisons read what the
        // check left in the private file. Each failure has its own number, so the status tells
        // which step went wrong.
        sandbox::Result r = sb.call([&] {
            if (KLIBCCksumCheckDir("/data/dir") != 0) {
                return 1;
            }
            // The tool's output for the file just verified, from the private
            // file; a wrong size does not match it.
            if (KLIBCCksumCompareTmp(crc.c_str(), size.c_str()) != 0) {
                return 2;
            }
            return KLIBCCksumCompareTmp(crc.c_str(), "1") == KLIB_ERR_CKSUM_MISMATCH ? 0 : 3;
        });
        EXPECT_EQ(r.status, 0) << r.syslogText();
        // A damaged file fails through the same private file.
        sb.write("/data/dir/a", "alphA\n");
        EXPECT_NE(sb.call([] { return KLIBCCksumCheckDir("/data/dir") == 0 ? 0 : 1; }).status, 0);

        // Mode, owner, inode and modification time together show that the entry was neither
        // rewritten nor replaced. The victim's content covers the link, through which a write
        // would have landed there.
        struct stat after {};
        ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, 65534U);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(sb.read("/etc/victim"), "keep\n");
    }
}

}  // namespace
