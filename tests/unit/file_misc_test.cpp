// Sections, key sets, directory listings, name matching, line reading, touch.
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <klib/error.h>
#include <klib/file.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fixture.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using testing_util::TempDir;

using testing_util::items;
using testing_util::ListHolder;

// Covers the smaller file helpers, mostly on files in a temporary directory: section names, key
// sets, directory listings, name matching, reading lines and touch. Results come back in lists or
// hashes, which the tests turn into vectors or look up by key. The private work directory is
// tested in a sandbox, since it lives under /run and has to vanish when the process that made it
// exits.
TEST(EnumSection, NamesOfHeaderLines)
{
    TempDir t;
    // The bracket must open the line and only blanks may follow the closing one, so " [c]" and
    // "[d] ;x" are left out. Blanks inside the brackets belong to the name, [] gives an empty
    // name, and the last header needs no newline.
    std::string p = t.write("f", "[a]\n[ b ]\t\n [c]\n[d] ;x\n[]\nk=v\n[e]");
    ListHolder list;
    EXPECT_EQ(KLIBCFileEnumSection(p.c_str(), &list.l), 4);
    EXPECT_EQ(items(list.l), (std::vector<std::string>{"a", " b ", "", "e"}));
    // A header of 2000 characters is an error and is not returned as a shortened name.
    std::string longHeader = t.write("g", "[" + std::string(2000, 'x') + "]\n");
    EXPECT_EQ(KLIBCFileEnumSection(longHeader.c_str(), &list.l), -1);
    EXPECT_EQ(KLIBCFileEnumSection(t.path("none").c_str(), &list.l), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
}

TEST(GetKeys, AllOrWanted)
{
    TempDir t;
    // Three distinct keys are counted: a, b and c. The comment, the line without a separator and
    // the one with an empty key are skipped. Unlike the single-key reader, this one takes c= as a
    // key with an empty value.
    std::string p = t.write("f", "# c\na = \"1\"\nb=2=3\nnosep\n=skip\na=4\nc=\n");
    KLIBCSzHash* all = KLIBCSzHashAlloc(0);
    EXPECT_EQ(KLIBCFileGetKeys(p.c_str(), nullptr, &all, "="), 3);
    EXPECT_STREQ(KLIBCSzHashGetValue(all, "a"), "4") << "without a wanted list the last occurrence wins";
    EXPECT_STREQ(KLIBCSzHashGetValue(all, "b"), "2=3");
    EXPECT_STREQ(KLIBCSzHashGetValue(all, "c"), "");
    KLIBCSzHashFree(all);

    // The list decides more than which keys are returned. It also changes which of two lines for
    // the same key wins: 1 here, 4 above.
    ListHolder wanted;
    KLIBCSzListPush(&wanted.l, "a");
    KLIBCSzHash* some = KLIBCSzHashAlloc(0);
    EXPECT_EQ(KLIBCFileGetKeys(p.c_str(), wanted.l, &some, "="), 1);
    EXPECT_STREQ(KLIBCSzHashGetValue(some, "a"), "1") << "with a wanted list the first occurrence wins";
    KLIBCSzHashFree(some);
}

TEST(EnumDir, KindsAndPatterns)
{
    TempDir t;
    t.write("alpha.conf", "");
    t.write("beta.txt", "");
    ASSERT_EQ(::mkdir(t.path("gamma.conf").c_str(), 0755), 0);
    auto list = [&](const char* pattern, int flags) {
        ListHolder l;
        EXPECT_GE(KLIBCFileEnumDir(t.dir().c_str(), pattern, &l.l, flags), 0);
        std::vector<std::string> v = items(l.l);
        // The order in which a directory returns its entries is not defined, so both sides are
        // compared sorted.
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(list(nullptr, 0), (std::vector<std::string>{"alpha.conf", "beta.txt", "gamma.conf"}));
    EXPECT_EQ(list(nullptr, KLIB_ENUM_FILES), (std::vector<std::string>{"alpha.conf", "beta.txt"}));
    // The suffix fits alpha.conf too; the flag for directories leaves only gamma.conf.
    EXPECT_EQ(list(".conf", KLIB_ENUM_DIRS | KLIB_MATCH_SUFFIX), (std::vector<std::string>{"gamma.conf"}));
    EXPECT_EQ(list("ALPHA", KLIB_MATCH_PREFIX | KLIB_MATCH_UPPER), (std::vector<std::string>{"alpha.conf"}));
    ListHolder l;
    EXPECT_EQ(KLIBCFileEnumDir(t.path("none").c_str(), nullptr, &l.l, 0), -1);
    EXPECT_EQ(KLIBCLastErrorCode(), KLIB_ERR_OPEN);
}

// `name` is also the text being matched, not only a label. Texts such as "name.conf\n" are no
// valid test names, so the table is instantiated without a name function and its tests are
// numbered.
struct MatchCase {
    const char* name;
    const char* pattern;
    int flags;
    int result;
};

// Test names and failure messages show the case by name.
[[maybe_unused]] void PrintTo(const MatchCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LineMatch, Table)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(KLIBCFileLineMatch(c.name, c.pattern, c.flags), c.result) << c.name << " / " << c.pattern;
}

// A suffix is compared with the end of the first line, so "a.conf\nb" matches. A text shorter than
// the suffix does not, and neither does one starting with #. With the upper-case flag ß becomes
// SS, which makes "Straße" equal to "STRASSE". Flags of -1 give 0, even for equal texts.
INSTANTIATE_TEST_SUITE_P(
    Table, LineMatch,
    ::testing::Values(MatchCase{"volume1", "vol", KLIB_MATCH_PREFIX, 1}, MatchCase{"xvolume1", "vol", KLIB_MATCH_PREFIX, 0},
                      MatchCase{"name.conf\n", ".conf", KLIB_MATCH_SUFFIX, 1},
                      MatchCase{"a.conf\nb", ".conf", KLIB_MATCH_SUFFIX, 1}, MatchCase{"nf", ".conf", KLIB_MATCH_SUFFIX, 0},
                      MatchCase{"middle", "ddl", 0, 1}, MatchCase{"#middle", "ddl", 0, 0},
                      MatchCase{"Straße", "STRASSE", KLIB_MATCH_UPPER, 1}, MatchCase{"Straße", "STRASSE", 0, 0},
                      MatchCase{"x", "x", -1, 0}));

TEST(ReadLines, LongLinesArriveInPieces)
{
    TempDir t;
    // The first line has 2000 characters and arrives as 1023 and then 977 with the newline, since
    // 1023 + 977 = 2000. A caller therefore cannot take each item for a line: only a newline at
    // the end marks one as finished, and the last line may have none.
    std::string p = t.write("f", std::string(2000, 'a') + "\nshort\nlast");
    ListHolder l;
    EXPECT_EQ(KLIBCFileReadLines(p.c_str(), &l.l), 0);
    std::vector<std::string> v = items(l.l);
    ASSERT_EQ(v.size(), 4U);
    EXPECT_EQ(v[0].size(), 1023U);
    EXPECT_EQ(v[1], std::string(977, 'a') + "\n");
    EXPECT_EQ(v[2], "short\n");
    EXPECT_EQ(v[3], "last");
}

// An existing file keeps both its content and its modification time, so this differs from the
// touch command, which would set a new time.
TEST(Touch, CreatesOnlyWhatIsMissing)
{
    TempDir t;
    std::string p = t.write("f", "keep");
    struct stat before {};
    ::stat(p.c_str(), &before);
    EXPECT_EQ(KLIBCFileTouch(p.c_str()), 0);
    struct stat after {};
    ::stat(p.c_str(), &after);
    EXPECT_EQ(t.read("f"), "keep");
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(KLIBCFileTouch(t.path("new").c_str()), 0);
    EXPECT_EQ(KLIBCFileIsRegular(t.path("new").c_str()), 1);
    ASSERT_EQ(::mkdir(t.path("d").c_str(), 0755), 0);
    EXPECT_EQ(KLIBCFileTouch(t.path("d").c_str()), -1);
    EXPECT_EQ(KLIBCFileIsRegular(t.path("d").c_str()), 0);
}

}  // namespace

namespace {

// Work files go to a directory nobody else can reach, with paths never cut,
// and the directory goes when the process that made it ends, not when a
// forked child exits.
TEST(WorkDir, PrivateDirectoryRemovedAtExit)
{
    sandbox::Sandbox sb;
    // The work directory is made below /run, so /run has to exist first.
    sb.mkdir("/run", 0755);
    // The number returned is the step that failed. The whole sequence stays in one process,
    // because the directory belongs to the process that made it.
    sandbox::Result r = sb.call([] {
        const char* dir = KLIBCFileWorkDir();
        if (dir == nullptr || std::strncmp(dir, "/run/kestupdater.", 17) != 0) return 1;
        struct stat st {};
        if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0700) return 2;
        char path[64];
        if (KLIBCFileWorkPath("cksum.tmp", path, sizeof path) != 0) return 3;
        if (std::strcmp(path, (std::string(dir) + "/cksum.tmp").c_str()) != 0) return 4;
        // Eight bytes cannot hold the path. The call must fail and leave an empty string, since a
        // shortened path would name some other file.
        char small[8];
        if (KLIBCFileWorkPath("cksum.tmp", small, sizeof small) != -1 || small[0] != '\0') return 5;
        if (KLIBCFileWorkPath("../x", path, sizeof path) != -1) return 6;
        // The file makes the clean-up deal with a directory that is not empty.
        FILE* f = std::fopen(path, "w");
        if (f == nullptr) return 7;
        std::fclose(f);
        // The child inherits the exit handlers and runs them through std::exit. They must leave
        // the directory alone there, or the parent would lose its files, which the access test
        // below would show.
        pid_t child = ::fork();
        if (child == 0) {
            std::exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (::access(path, F_OK) != 0) return 8;
        // Later calls return the same pointer, so a caller does not get a second directory.
        if (KLIBCFileWorkDir() != dir) return 9;
        std::exit(0);  // as the updater ends: through exit, so the clean-up runs
    });
    EXPECT_EQ(r.status, 0);
    // Looked at from outside, after the process has ended, because the removal happens during its
    // exit.
    for (const auto& e : std::filesystem::directory_iterator(sb.host("/run"))) {
        EXPECT_EQ(e.path().filename().string().find("kestupdater"), std::string::npos) << "left behind";
    }
}

}  // namespace
